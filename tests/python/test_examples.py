"""The host demo runs to its end and shows what it promises."""
import importlib.util
from pathlib import Path


def test_warehouse_demo(capsys):
    path = Path(__file__).parents[2] / "examples" / "warehouse.py"
    spec = importlib.util.spec_from_file_location("warehouse", path)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    assert demo.main(tick=0) == 0
    out = capsys.readouterr().out
    for event in ("move(10) started", "timeout(12) terminated", "move(40) terminated", "charge finished",
                  "speed := 0", "done at position 0 with battery 100"):
        assert event in out

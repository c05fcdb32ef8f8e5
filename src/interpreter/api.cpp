// vesk::Interpreter, the host's handle: each call goes to the machine it holds (machine.h).
#include "common/errors.h"
#include "interpreter/internals.h"
#include "interpreter/machine.h"

namespace vesk {

// The Adopting tag marks the one constructor that takes a machine already built; the other ways in
// reach it through on_heap or from_code.
Interpreter::Interpreter(Adopting, std::unique_ptr<Machine> machine) noexcept : machine_(std::move(machine)) {}
// A move carries the unique_ptr along, so the moved-from Interpreter holds no machine, and each
// method below dereferences machine_.
Interpreter::Interpreter(Interpreter&&) noexcept = default;
Interpreter& Interpreter::operator=(Interpreter&&) noexcept = default;
Interpreter::~Interpreter() = default;

// A failed machine's error passes straight through; otherwise the machine is moved onto the heap
// inside guard_allocation.
Result<Interpreter> Interpreter::on_heap(Result<Machine> machine) {
    if (!machine) return fail(std::move(machine.error()));
    return guard_allocation([&]() -> Result<Interpreter> {
        return Interpreter(Adopting{}, std::make_unique<Machine>(std::move(*machine)));
    });
}

// Unlike the other factories, this one has no error path: the code goes straight into a new
// machine.
Interpreter InterpreterInternals::from_code(std::vector<Op> code) {
    return Interpreter(Interpreter::Adopting{}, std::make_unique<Machine>(std::move(code)));
}

Result<Interpreter> InterpreterInternals::from_program(Program program) {
    return Interpreter::on_heap(Machine::from_program(std::move(program)));
}

// Reaches the private machine of an existing interpreter and hands it the program.
Status InterpreterInternals::adopt(Interpreter& interp, Program& program) { return interp.machine_->adopt(program); }

Result<Interpreter> Interpreter::from_ir(std::string_view text) { return on_heap(Machine::from_ir(text)); }

Result<Interpreter> Interpreter::restore(std::string_view data, std::size_t memory_limit) {
    return on_heap(Machine::restore(data, memory_limit));
}

Status Interpreter::register_callable(std::string name, std::shared_ptr<CallableGenerator> generator) {
    return machine_->register_callable(std::move(name), std::move(generator));
}

Status Interpreter::register_property(std::string name, std::shared_ptr<Prop> prop) {
    return machine_->register_property(std::move(name), std::move(prop));
}

// Turning the unique_ptr into a shared_ptr allocates a control block, so it happens inside
// guard_allocation before going the way of register_callable.
Status Interpreter::register_owned_callable(std::string name, std::unique_ptr<CallableGenerator> generator) {
    return guard_allocation(
        [&] { return register_callable(std::move(name), std::shared_ptr<CallableGenerator>(std::move(generator))); });
}

Status Interpreter::register_owned_property(std::string name, std::unique_ptr<Prop> prop) {
    return guard_allocation([&] { return register_property(std::move(name), std::shared_ptr<Prop>(std::move(prop))); });
}

// From here on, each call forwards its arguments unchanged to the held machine and returns its
// answer.
std::vector<Error> Interpreter::verify_externals() const { return machine_->verify_externals(); }

Result<InterpreterState> Interpreter::step() { return machine_->step(); }
Status Interpreter::end() { return machine_->end(); }
Status Interpreter::reset() { return machine_->reset(); }

Status Interpreter::set_limits(Limits limits) { return machine_->set_limits(limits); }
const Limits& Interpreter::limits() const { return machine_->limits(); }
std::size_t Interpreter::memory() const { return machine_->memory(); }
// Only forwards, so it throws nothing.
void Interpreter::interrupt() noexcept { machine_->interrupt(); }
void Interpreter::set_interrupt_check(InterruptCheck check, void* data) { machine_->set_interrupt_check(check, data); }

Result<std::string> Interpreter::save() { return machine_->save(); }
Result<std::vector<Strand>> Interpreter::strands() const { return machine_->strands(); }
void Interpreter::set_trace(TraceHook hook, void* data, bool lines) { machine_->set_trace(hook, data, lines); }

}  // namespace vesk

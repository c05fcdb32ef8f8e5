// A running native call that the pass can poll without a Result in the way. Internal to the
// core and its own bindings: a host implements vesk::Callable, and a callable of this kind is
// one too, answering call() as it always did.
//
// A poll through call() returns a Result<bool>, which holds an Error and so comes back through
// memory, to be looked at and destroyed there; a waiting strand is polled on every pass, and
// for an action that answers in a few hundred instructions that is a noticeable share. poll()
// answers in a register. Its usual answers (still running, finished) are final; anything else
// (an error, an answer that takes work to read) is left to settle(), so that poll() itself
// keeps nothing across the host's call but what that call needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "vesk/host.h"

namespace vesk {

class ExecutionContext;

class PolledCallable : public Callable {
public:
    enum class Poll : std::uint8_t { Running, Finished, Failed };

    // What a poll answered, in one word so that it comes back in one register: kRunning,
    // kFinished, or any other value, an answer that only settle() can read.
    using Answer = std::uintptr_t;
    static constexpr Answer kRunning = 0;
    static constexpr Answer kFinished = 1;

    // One poll: kRunning where call() would return false, kFinished where it would return true,
    // otherwise an unsettled answer.
    virtual Answer poll() = 0;

    // Reads an unsettled answer of poll(), which it takes over: Running or Finished as call()
    // would have answered, or Failed with the error call() would have returned put into `error`.
    virtual Poll settle(Answer unsettled, std::optional<Error>& error) = 0;

    // The polls of a run of a parallel block's branches, each waiting on a PolledCallable that
    // answers Running: from `at` up to `stop`, stopping at the first branch that needs more of
    // the pass. What that is, and the answer of its poll (kRunning when it was not polled).
    using Branch = std::unique_ptr<ExecutionContext>;
    struct BranchRun {
        Answer answer;  // first: it comes back in the register the poll's came in
        const Branch* at;
    };
    // A loop that makes those polls for the callables of one class, which can poll its own
    // objects without a virtual call each, and without the checks that each poll() makes afresh
    // on what the previous poll left. It polls the branches in state Looped from `at` on (their
    // callables are of the class that gave the loop), stops at the first that is not, and
    // returns as the pass's own loop does. Should a poll throw, `current` names its strand.
    using BranchLoop = BranchRun (*)(const Branch* at, const Branch* stop, ExecutionContext*& current);

    // The loop for this class's objects, or none (the pass polls them through poll()). The pass
    // asks once per class, and treats every callable of the class (typeid) as the one that
    // answered: a class that gives a loop is final.
    virtual BranchLoop branch_loop() const { return nullptr; }

    Result<bool> call() final {
        const Answer answer = poll();
        if (answer == kRunning) return false;
        if (answer == kFinished) return true;
        std::optional<Error> error;
        switch (settle(answer, error)) {
            case Poll::Running: return false;
            case Poll::Finished: return true;
            case Poll::Failed: break;
        }
        return fail(error ? std::move(*error) : Error::call("The action's poll failed without an error"));
    }
};

}  // namespace vesk

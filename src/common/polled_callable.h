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
#include <optional>

#include "vesk/host.h"

namespace vesk {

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

// Once-only constructions entered from several threads at once.
//
// A process-wide instance, a client made on first use, an entry of a table
// filled on demand: the first threads of a process (a server's first burst of
// requests) may all try to make it at the same moment. `OnceHold` holds the
// lock of one such construction, by name, for a scope:
// - taken with the GIL held and waited for with the GIL released, as GilMutex
//   is (vh/locks.hpp), so it never deadlocks with the GIL, and a Ctrl-C ends
//   the main thread's wait with KeyboardInterrupt (nothing held, nothing
//   counted: the construction goes on for its own caller);
// - reentrant: a construction may take its own name again (a subclass's
//   initialiser calling its base's) and the names of what it makes in turn;
// - taken over by the finalising thread from a thread the interpreter has
//   stopped at exit inside its construction (such a thread never gives it
//   back), so that code run at exit may still make the thing;
// - renewed in a forked child, where every such lock starts free (a thread
//   that held one at the fork does not exist there; a hold of the forking
//   thread itself releases the parent's copy).
// The concurrent first calls then run one after another: the first makes the
// thing, the later ones find it made, or make it themselves when the first
// failed, so each succeeds or fails for its own reason.
//
// Names belong to the module that takes them (the kit is linked into each
// module): use the dotted name of what is made,
// "varnholt.vectorstores.providers.huelink.ChromaDBClient".
// `ClassBuilder::singleton` takes the class's name around `__new__` and the
// class's own `__init__`.
#pragma once

#include "vh/locks.hpp"

#include <atomic>
#include <string>
#include <thread>

namespace vh {

class OnceHold {
public:
    explicit OnceHold(const std::string& name);
    ~OnceHold();
    OnceHold(const OnceHold&) = delete;
    OnceHold& operator=(const OnceHold&) = delete;

    struct Entry {
        GilMutex mutex;
        std::atomic<std::thread::id> owner{};
        long depth = 0;  // read and written by the owner only
    };

private:
    Entry* entry_;
};

}  // namespace vh

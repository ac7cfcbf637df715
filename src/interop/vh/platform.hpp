// The one place for platform differences in the kit.
#pragma once

// On glibc, a thread ended while the interpreter finalises (a daemon thread
// taking the GIL back) is unwound with abi::__forced_unwind; that unwind must
// pass through every catch. Elsewhere the runtime ends such a thread without
// unwinding, and there is nothing to let through.
#if defined(__GLIBC__) || defined(__GLIBCXX__)
#include <cxxabi.h>
#define VH_PASS_FORCED_UNWIND \
    catch (abi::__forced_unwind&) { throw; }
#else
#define VH_PASS_FORCED_UNWIND
#endif

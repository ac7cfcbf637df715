// One include for a module source: the whole interop kit.
#pragma once

#include "vh/async.hpp"
#include "vh/callable.hpp"
#include "vh/core.hpp"
#include "vh/module.hpp"
#include "vh/threads.hpp"

// Define extension module `leaf` (the last part of its dotted name); the body
// receives a `vh::Module& m`.
#define VH_MODULE(leaf, m)                                  \
    static void vh_module_body_##leaf(vh::Module& m);       \
    PYBIND11_MODULE(leaf, pymod) {                        \
        static vh::Module* holder = new vh::Module(pymod);  \
        vh_module_body_##leaf(*holder);                     \
    }                                                       \
    static void vh_module_body_##leaf(vh::Module& m)

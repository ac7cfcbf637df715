// One include for a module source: the whole interop kit.
#pragma once

#include "vh/addresses.hpp"
#include "vh/async.hpp"
#include "vh/bounded.hpp"
#include "vh/callable.hpp"
#include "vh/checked.hpp"
#include "vh/core.hpp"
#include "vh/exit.hpp"
#include "vh/faissfolder.hpp"
#include "vh/folders.hpp"
#include "vh/identity.hpp"
#include "vh/interrupts.hpp"
#include "vh/ids.hpp"
#include "vh/locks.hpp"
#include "vh/metafilter.hpp"
#include "vh/metarules.hpp"
#include "vh/module.hpp"
#include "vh/numbers.hpp"
#include "vh/once.hpp"
#include "vh/process.hpp"
#include "vh/settings.hpp"
#include "vh/storelock.hpp"
#include "vh/textview.hpp"
#include "vh/threads.hpp"
#include "vh/tiktoken.hpp"

// Define extension module `leaf` (the last part of its dotted name); the body
// receives a `vh::Module& m`. An error while the body runs reaches the importer
// as that very exception (not wrapped in an ImportError), and the module is
// then not registered. In a sub-interpreter the import raises ImportError
// ("<name> needs the main interpreter ...") before anything of the module or
// of pybind11 runs (see `module_definition`).
#define VH_MODULE(leaf, m)                                                   \
    static void vh_module_body_##leaf(vh::Module& m);                        \
    static int vh_module_exec_##leaf(PyObject* pm) {                         \
        return vh::run_module_body(pm, &vh_module_body_##leaf);              \
    }                                                                        \
    PYBIND11_PLUGIN_IMPL(leaf) {                                             \
        PYBIND11_CHECK_PYTHON_VERSION                                        \
        return vh::module_definition(#leaf, &vh_module_exec_##leaf);         \
    }                                                                        \
    static void vh_module_body_##leaf(vh::Module& m)

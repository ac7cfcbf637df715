// varnholt.bootstrap: the start-up check of required environment variables.
#include "vh/kit.hpp"

// Checks at start-up that every required environment variable is present. run reports any missing
// names on stderr and exits with status 1. The command-line entry calls run and then prints a
// success line.
VH_MODULE(bootstrap, m) {
    py::list all;
    all.append("run");
    m.set("__all__", all);

    m.def("def run()",
          [](vh::Args&) -> py::object {
              static const char* const required[] = {"OPENAI_API_KEY"};
              py::object environ = vh::import_attr("os", "environ");
              py::list missing;
              for (const char* name : required)
                  if (!environ.contains(name)) missing.append(name);
              if (missing.empty()) return py::none();
              py::module_ sys = py::module_::import("sys");
              sys.attr("stderr").attr("write")("[Varnholt] Missing env vars: " + vh::str_of(missing) + "\n");
              // sys.exit raises SystemExit, which propagates out of run, so the return below is
              // not reached in normal use.
              sys.attr("exit")(1);
              return py::none();
          },
          "Check that the required environment variables are set; otherwise report the\n"
          "missing ones on stderr and exit with status 1.");

    m.main(vh::CommandLine("Check that the environment holds what the package needs to start\n"
                           "(OPENAI_API_KEY); without it, name what is missing on standard error and\n"
                           "end with status 1."),
           [](py::object) -> py::object {
        vh::Module::current().attr("run")();
        vh::import_attr("builtins", "print")("Varnholt bootstrap completed successfully.");
        return py::int_(0);
    });
}

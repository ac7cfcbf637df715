// varnholt.utils.config: the package's flat settings.
//
// Settings come from a TOML file, the one named by VARNHOLT_CONFIG or else
// ./varnholt.toml when present. Its tables flatten to dotted upper-case keys
// (`host` in table `[OLLAMA]` is "OLLAMA.HOST"; a top-level `org_id` is
// "ORG_ID"); a table nested inside a table stays one mapping value. An
// environment variable named after a key with dots as underscores
// (OLLAMA_HOST, OPENAI_API_KEY) overrides the file at every read.
#include "vh/kit.hpp"

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The file to read, or None.
py::object settings_path() {
    py::object os = py::module_::import("os");
    py::object named = os.attr("environ").attr("get")("VARNHOLT_CONFIG");
    if (!named.is_none() && vh::truthy(named)) return named;
    py::object local = py::str("varnholt.toml");
    if (vh::truthy(os.attr("path").attr("isfile")(local))) return local;
    return py::none();
}

py::dict load_file(py::handle path) {
    py::dict flat;
    if (path.is_none()) return flat;
    py::object os = py::module_::import("os");
    if (!vh::truthy(os.attr("path").attr("isfile")(path)))
        vh::value_error("Configuration file not found: " + vh::str_of(path));
    py::object tomllib = py::module_::import("tomllib");
    py::object data;
    {
        py::object fh = py::module_::import("builtins").attr("open")(path, "rb");
        try {
            data = tomllib.attr("load")(fh);
        } catch (py::error_already_set& e) {
            fh.attr("close")();
            if (e.matches(tomllib.attr("TOMLDecodeError")))
                vh::value_error("Invalid configuration file " + vh::str_of(path) + ": " + vh::str_of(e.value()));
            throw;
        }
        fh.attr("close")();
    }
    for (auto item : py::reinterpret_borrow<py::dict>(data)) {
        std::string top = upper(vh::str_of(item.first));
        if (py::isinstance<py::dict>(item.second)) {
            for (auto inner : py::reinterpret_borrow<py::dict>(item.second))
                flat[py::str(top + "." + upper(vh::str_of(inner.first)))] = inner.second;
        } else {
            flat[py::str(top)] = item.second;
        }
    }
    return flat;
}

std::string env_name(std::string key) {
    for (char& c : key)
        if (c == '.') c = '_';
    return key;
}

}  // namespace

VH_MODULE(config, m) {
    vh::ClassBuilder(m, "Config")
        .doc("Flat settings read from varnholt.toml (or $VARNHOLT_CONFIG), overridden by\n"
             "environment variables named after the key with dots as underscores.")
        .method("def __init__(self)",
                [](vh::Args& a) -> py::object {
                    py::object path = settings_path();
                    a[0].attr("_path") = path;
                    a[0].attr("_config") = load_file(path);
                    return py::none();
                })
        .method("def get(self, key, default=None)",
                [](vh::Args& a) -> py::object {
                    if (PyUnicode_Check(a[1].ptr())) {
                        py::object environ = vh::import_attr("os", "environ");
                        py::object env = environ.attr("get")(env_name(vh::to_string(a[1])));
                        if (!env.is_none()) return env;
                    }
                    py::dict settings = a[0].attr("_config");
                    if (settings.contains(a[1])) return settings[a[1]];
                    return py::reinterpret_borrow<py::object>(a[2]);
                },
                "The value stored under `key`, or `default` when it is not set.")
        .method("def __repr__(self)",
                [](vh::Args& a) -> py::object {
                    py::object path = a[0].attr("_path");
                    return py::str("Config(path=" + vh::repr_of(path) + ", keys=" +
                                   std::to_string(py::len(a[0].attr("_config"))) + ")");
                })
        .build();

    m.def("def load_config()",
          [](vh::Args&) -> py::object { return vh::Module::current().attr("Config")(); },
          "Load the configuration: a fresh Config.");

    // Shows where settings come from and which keys the file sets (names
    // only: values may be secrets).
    m.main(vh::CommandLine("Show which configuration file is read (VARNHOLT_CONFIG, else ./varnholt.toml)\n"
                           "and the keys it sets (names only: values may be secrets). An environment\n"
                           "variable named after a key (dots as underscores) overrides the file."),
           [](py::object) -> py::object {
        py::object cfg = vh::Module::current().attr("Config")();
        py::object print = vh::import_attr("builtins", "print");
        py::object path = cfg.attr("_path");
        print("config file: " + (path.is_none() ? std::string("(none: defaults and environment)") : vh::str_of(path)));
        py::list keys = py::module_::import("builtins").attr("sorted")(cfg.attr("_config"));
        for (auto k : keys) print("  " + vh::str_of(k));
        return py::int_(0);
    });
}

// varnholt.registry.tool_registry: the host's set of LangChain tools, handed
// to agents in the order they were registered.
#include "vh/kit.hpp"

namespace {

// Read from the module on every call, so it resolves to the BaseTool set at 479.
py::object tool_class() { return vh::Module::current().attr("BaseTool"); }

void require_tool(py::handle tool) {
    // PyObject_IsInstance gives -1 with an error set when the check itself fails; that error is
    // raised instead of the TypeError.
    if (!PyObject_IsInstance(tool.ptr(), tool_class().ptr())) {
        if (PyErr_Occurred()) vh::throw_python();
        vh::type_error("Argument 'tool' has incorrect type (expected BaseTool, got " + vh::type_name(tool) + ")");
    }
    // The name must be a text, since it becomes the table key.
    vh::require_str(tool.attr("name"), "tool.name");
}

// The registry's table: tool name -> tool, in registration order.
py::dict table(py::handle self) {
    py::object t = self.attr("_tools");
    // Only an exact dict is accepted; a subclass or a replaced attribute raises TypeError.
    if (!PyDict_CheckExact(t.ptr())) vh::type_error("ToolRegistry._tools must be a dict, got " + vh::type_name(t));
    return py::reinterpret_borrow<py::dict>(t);
}

}  // namespace

VH_MODULE(tool_registry, m) {
    m.make_logger();
    m.set("BaseTool", vh::import_attr("langchain_core.tools", "BaseTool"));

    vh::ClassBuilder(m, "ToolRegistry")
        .doc("The LangChain tools a host offers to agents, by unique name, in registration order.")
        .method(
            "def __init__(self, tools: Optional[list] = None) -> None",
            [](vh::Args& a) -> py::object {
                py::dict tools;
                // The table exists before any tool is registered, because register reads it
                // through table().
                a[0].attr("_tools") = tools;
                if (!a.is_none(1)) {
                    py::list given = py::reinterpret_borrow<py::list>(a[1]);
                    // Iterates a copy of the list. A duplicate name raises ValueError partway
                    // through, and the tools registered before it stay in the table.
                    for (py::handle t : py::list(given)) a[0].attr("register")(t);
                }
                return py::none();
            },
            "A registry holding `tools` (registered in list order), or none.")
        .method(
            "def register(self, tool) -> None",
            [](vh::Args& a) -> py::object {
                // Validation and the duplicate check both run before the insert, so a refused tool
                // leaves the table unchanged.
                require_tool(a[1]);
                py::dict t = table(a[0]);
                py::object name = a[1].attr("name");
                if (t.contains(name)) vh::value_error("Tool already registered: " + vh::str_of(name));
                t[name] = a[1];
                vh::log(vh::Module::current().attr("logger"), vh::DEBUG, "ToolRegistry: registered tool=%s", name);
                return py::none();
            },
            "Add a LangChain tool. ValueError when a tool of that name is already registered.")
        .method(
            "def unregister(self, name: str) -> bool",
            [](vh::Args& a) -> py::object {
                py::dict t = table(a[0]);
                // A name that is not registered returns False without raising.
                if (!t.contains(a[1])) return py::bool_(false);
                PyDict_DelItem(t.ptr(), a[1].ptr());
                return py::bool_(true);
            },
            "Remove the tool of that name; True when one was registered.")
        .method(
            "def get(self, name: str)",
            [](vh::Args& a) -> py::object {
                // Distinguishes a missing key, which returns None, from a failing lookup such as
                // an unhashable name, which raises.
                PyObject* v = PyDict_GetItemWithError(table(a[0]).ptr(), a[1].ptr());
                if (!v && PyErr_Occurred()) vh::throw_python();
                return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
            },
            "The tool of that name, or None.")
        .method(
            "def names(self) -> list",
            [](vh::Args& a) -> py::object { return py::list(table(a[0]).attr("keys")()); },
            "The registered names, in registration order.")
        .method(
            "def as_langchain_tools(self) -> list",
            [](vh::Args& a) -> py::object { return py::list(table(a[0]).attr("values")()); },
            "A new list of the registered tools, in registration order.")
        .method(
            "def __len__(self) -> int",
            [](vh::Args& a) -> py::object { return py::int_(PyDict_GET_SIZE(table(a[0]).ptr())); },
            "How many tools are registered.")
        .method(
            "def __contains__(self, name) -> bool",
            [](vh::Args& a) -> py::object {
                // A non-text name returns False without hashing, so an unhashable argument does
                // not raise here.
                if (!PyUnicode_Check(a[1].ptr())) return py::bool_(false);
                return py::bool_(table(a[0]).contains(a[1]));
            },
            "Whether a tool of that name is registered.")
        .build();

    py::list all;
    // Only ToolRegistry is exported by a star import.
    all.append("ToolRegistry");
    m.set("__all__", all);
}

// varnholt.agents.memory.types: the shapes the memory layer passes around.
//
// `MemoryMetadata` is the metadata mapping a memory item carries (every key
// optional: each tier writes its own subset); `SearchFilter` is a metadata
// condition handed to a vector store's search (`{"user_id": "u1"}`,
// `{"$and": [...]}`).
#include "vh/kit.hpp"

VH_MODULE(types, m) {
    py::object typing = py::module_::import("typing");
    py::object Any = typing.attr("Any");
    py::object Optional = typing.attr("Optional");
    py::object str = py::module_::import("builtins").attr("str");
    py::object int_ = py::module_::import("builtins").attr("int");

    py::dict fields;
    fields["created_at"] = str;
    fields["user_id"] = str;
    fields["org_id"] = Optional[str];
    fields["role_level"] = int_;
    fields["thread_id"] = str;
    fields["scope"] = str;
    fields["__doc_id__"] = str;
    py::object metadata = typing.attr("TypedDict")("MemoryMetadata", fields, py::arg("total") = false);
    metadata.attr("__module__") = m.name();
    metadata.attr("__doc__") =
        "Metadata of a memory item: scope keys (`org_id`, `user_id`, `role_level`, `thread_id`,\n"
        "`scope`), the ISO-8601 UTC `created_at` stamp and the caching layer's `__doc_id__`.";
    m.set("MemoryMetadata", metadata);

    py::object filter = typing.attr("Dict")[py::make_tuple(str, Any)];
    m.set("SearchFilter", filter);
    m.set("__all__", py::make_tuple("MemoryMetadata", "SearchFilter"));
}

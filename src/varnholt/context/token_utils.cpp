// varnholt.context.token_utils: token counts of texts, with the cl100k_base
// encoding of tiktoken (the encoding of the GPT-4 and GPT-3.5 model family).
#include "vh/kit.hpp"
#include "vh/hotpath.hpp"

VH_MODULE(token_utils, m) {
    m.set("ENCODING_NAME", py::str("cl100k_base"));
    m.set("tiktoken", py::module_::import("tiktoken"));
    // The encoding, loaded at the first count (from the seeded cache, no network).
    m.set("_encoding", py::none());

    m.def(
        "def count_tokens(text: str) -> int",
        [](vh::Args& a) -> py::object {
            vh::Module& mod = vh::Module::current();
            py::object enc = mod.attr("_encoding");
            if (enc.is_none()) {
                vh::seed_tiktoken_cache();
                enc = mod.attr("tiktoken").attr("get_encoding")(mod.attr("ENCODING_NAME"));
                mod.set("_encoding", enc);
            }
            // Special-token markers such as "<|endoftext|>" count as the plain text they are.
            py::object tokens = vh::call1(vh::getattr(enc, VH_NAME("encode_ordinary")), a[0]);
            return py::int_(vh::length(tokens));
        },
        "The number of tokens in `text` under the cl100k_base encoding.\n\n"
        "Marker texts such as \"<|endoftext|>\" are counted as ordinary text.");
}

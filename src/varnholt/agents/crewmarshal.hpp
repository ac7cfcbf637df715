// What the orchestrator's module shares between its two files: the model
// settings the orchestrator builds from the configuration (the command line
// asks for the same ones), and the command line itself.
#pragma once

#include "vh/kit.hpp"

#include <string>
#include <utility>
#include <vector>

namespace crewmarshal {

// The provider the model settings are built for: `given` when it is
// non-empty text, else the configured LLM_PROVIDER (default "openai"),
// lower-cased.
py::object provider_name(py::handle cfg, py::handle given);

// The orchestrator's model settings from the configuration `cfg`, for
// OpenAI (or a compatible endpoint) or Ollama.
py::object build_llm_config(py::handle cfg, py::handle given_provider, py::handle given_model);

// How a client library reads an address: the Ollama library's host (a
// scheme optional), httpx's URL (the OpenAI client's), httpx's proxy.
using Reader = vh::AddressReader;

// Why the address `url` (the setting `setting`) cannot be used, or "" when
// it can: "the address <url masked> (<setting>): <why>", where the client
// library reading it as `reader` says would read it otherwise than it is
// written, or would refuse it in words that quote it.
std::string address_refusal(const std::string& url, Reader reader, const std::string& setting);

// The same for the addresses in the environment that the Ollama library
// reads as it loads (AutoGen loads it): OLLAMA_HOST, and the proxies its
// HTTP client reads.
std::string environment_refusal();

// `_main`: one request from the command line, answered end to end.
void add_command_line(vh::Module& m);

}  // namespace crewmarshal

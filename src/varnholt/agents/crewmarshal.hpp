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

// Why the client libraries would not read the service address `url` as it
// is written, or "" when they would.
std::string unreadable_reason(const std::string& url);

// Why an address in the environment that the Ollama library reads as it
// loads (AutoGen loads it) cannot be used, with the address masked, or ""
// when none is refused: OLLAMA_HOST and the proxy variables, which it
// refuses in words that quote a piece of them.
std::string environment_refusal();

// The addresses of the environment's proxy variables, as the HTTP clients
// read them (each in both cases).
std::vector<std::pair<std::string, std::string>> proxy_settings();

// `_main`: one request from the command line, answered end to end.
void add_command_line(vh::Module& m);

}  // namespace crewmarshal

// What the orchestrator's module shares between its two files: the model
// settings the orchestrator builds from the configuration (the command line
// asks for the same ones), and the command line itself.
#pragma once

#include "vh/kit.hpp"

#include <string>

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

// Why OLLAMA_HOST in the environment cannot be used, with the address
// masked, or "" when it can: the Ollama library reads it as it loads (AutoGen
// loads it), and refuses an address it cannot read in words that quote a
// piece of it.
std::string ollama_host_refusal();

// `_main`: one request from the command line, answered end to end.
void add_command_line(vh::Module& m);

}  // namespace crewmarshal

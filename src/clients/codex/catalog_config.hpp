// What the catalog reads from a runtime's configuration (`config/read`): the effective
// configuration (the selected profile over the base), the provider in use, whether that provider
// is a custom one (its models come from its own API), and whether the configuration is managed by
// the Magpie model gateway (its models come from the runtime, and its credentials are never
// read). Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::codex {

// The configuration with the keys of its selected profile (`profile` naming an entry of
// `profiles`) laid over it.
Json effective_config(const Json& config);

// `given` when not empty, else the effective `model_provider`, else "openai".
std::string selected_provider(const Json& effective, const std::string& given = {});

// A provider other than `openai`, or one whose definition in `model_providers` sets any of the
// keys that route or authenticate requests elsewhere.
bool custom_provider(const Json& effective, const std::string& provider);

// A configuration managed by Magpie: provider `magpie`, a `magpie` entry among the providers, a
// catalog file named `magpie-models.json`, or an `openai_base_url` on Magpie's loopback port.
bool magpie_managed(const Json& effective);
// The same recognition in plain text: the word "magpie" (any case) or Magpie's loopback address.
bool magpie_text(std::string_view text);

// Whether Fast mode may be offered: {allowed, provider, defaultServiceTier}. Off for a custom
// provider (unless a model catalog file is configured for it) and for any account that is not a
// ChatGPT login requiring OpenAI auth; otherwise on unless the base configuration's or the
// selected profile's `features.fast_mode`, or the requirements' `featureRequirements.fast_mode`,
// is false. `config` is the configuration as read (profile not applied), `account` the answer of
// `account/read`, `requirements` that of `configRequirements/read`'s `requirements`.
Json fast_mode(const Json& config, const Json& requirements, const Json& account, const std::string& provider);

}  // namespace pelorin::codex

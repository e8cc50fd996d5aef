// Draft identity: an opaque, stable digest that keeps a chat composer's drafts apart per account
// without revealing the account. The same digest is computed on remote hosts by a script, so the
// text that is hashed is fixed: the compact JSON array ["draft-v1", parts...] with non-ASCII
// characters as they are. Stateless.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace pelorin::accounts {

// 64 lowercase hexadecimal digits.
std::string draft_identity(const std::vector<std::string>& parts);

// The identity of the account a Codex home uses with `provider`, read from its files only
// (`auth.json`, `config.toml`); the empty string when there is none or anything cannot be read.
// `environment` stands for the variables the runtime would see (callers without one pass none).
std::string codex_account_identity(const std::filesystem::path& home, const std::string& provider,
                                   const std::map<std::string, std::string>& environment = {},
                                   bool shared_auth = false);

inline constexpr const char* kOpenAIBaseUrl = "https://api.openai.com/v1";

}  // namespace pelorin::accounts

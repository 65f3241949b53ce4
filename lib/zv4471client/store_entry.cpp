/*
 * Reads meaning out of two kinds of text from the service, listing entries and listing errors, by
 * their fixed parts alone.
 */
#include "zv4471client/store_entry.h"

namespace zvclient {

namespace {
constexpr std::string_view kStoreTail = "com.zezovavaro.fprint.zv4471/templates/";
}  // namespace

std::optional<StoredFinger> parseStoreEntry(std::string_view entry) {
  // The last occurrence counts, so a working directory that contains the same text does not
  // mislead the search.
  size_t at = entry.rfind(kStoreTail);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = entry.substr(at + kStoreTail.size());
  size_t slash = rest.find('/');
  // Exactly two non-empty parts must follow: "alice/thumb" passes, while "alice", "/thumb",
  // "alice/" and "alice/thumb/x" give none.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos)
    return std::nullopt;
  return StoredFinger{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

bool isMissingUserDirectory(std::string_view error) {
  constexpr std::string_view kTail = ": no such file or directory";
  return error.starts_with("open ") && error.ends_with(kTail);
}

}  // namespace zvclient

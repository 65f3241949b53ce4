// The entries of the all-users finger listing: each is a template file's path, prefixed by
// the service's working directory, ending in ".../templates/USER/FINGER".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zvclient {

struct StoredFinger {
  std::string user;
  std::string finger;
};

// The user and finger of an entry; none when it does not end in the store's
// "templates/USER/FINGER" form.
std::optional<StoredFinger> parseStoreEntry(std::string_view entry);

// Whether a listing error says only that the user has no directory in the store (no
// finger enrolled yet): "open <dir>: no such file or directory".
bool isMissingUserDirectory(std::string_view error);

}  // namespace zvclient

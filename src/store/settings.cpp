#include "store/settings.h"

namespace qel {

Expected<SettingsFile, SettingsError> parse_settings_toml(std::string_view, std::filesystem::path) {
  return unexpected(SettingsError{});
}

}  // namespace qel

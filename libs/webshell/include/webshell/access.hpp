#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace webshell {

// A page call addressed to a plugin: "plugin:NAME|OPERATION".
struct PluginOperation {
    std::string plugin;
    std::string operation;
};

// Splits a plugin call name; nothing for names that are not plugin calls.
std::optional<PluginOperation> parse_plugin_operation(std::string_view command);

// Which plugin operations each window's page may invoke. Everything not granted is refused,
// including the shell's own built-in operations.
class AccessList {
  public:
    AccessList& grant(std::string window, std::string plugin, std::string operation);
    bool allows(std::string_view window, std::string_view plugin, std::string_view operation) const;

  private:
    std::map<std::string, std::set<std::pair<std::string, std::string>>, std::less<>> grants_;
};

}  // namespace webshell

/*
 * Parses "plugin:NAME|OPERATION" commands and answers whether a window was granted one plugin
 * operation. Grants are kept per window as pairs of plugin and operation, so a window with no
 * entry at all allows nothing.
 */
#include "webshell/access.hpp"

namespace webshell {

std::optional<PluginOperation> parse_plugin_operation(std::string_view command) {
    constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix)) {
        return std::nullopt;
    }
    command.remove_prefix(prefix.size());
    // Splits at the first bar: "plugin:fs|read|x" gives plugin "fs" and operation "read|x"; a
    // command with no bar is no plugin operation.
    const auto bar = command.find('|');
    if (bar == std::string_view::npos) {
        return std::nullopt;
    }
    return PluginOperation{std::string(command.substr(0, bar)),
                           std::string(command.substr(bar + 1))};
}

AccessList& AccessList::grant(std::string window, std::string plugin, std::string operation) {
    grants_[std::move(window)].emplace(std::move(plugin), std::move(operation));
    return *this;
}

bool AccessList::allows(std::string_view window, std::string_view plugin,
                        std::string_view operation) const {
    auto it = grants_.find(window);
    if (it == grants_.end()) {
        return false;
    }
    // The pair must match exactly, plugin and operation both.
    return it->second.contains(std::pair<std::string, std::string>(plugin, operation));
}

}  // namespace webshell

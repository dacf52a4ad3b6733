/*
 * Maps the server's data-type names to type descriptions and converts values through them, with
 * unknown names and types not usable as server variables falling back to the double type.
 */
#include "zq_opcua/data_types.hpp"
#include "zq_opcua/server.hpp"

namespace zq_opcua::server {

const data_types::DataType& variable_type(std::string_view data_type) {
    const data_types::DataType* type = data_types::by_name(data_type);
    if (type == nullptr || !type->server_variable) {
        return data_types::double_type();
    }
    return *type;
}

// A variable with no value reads as JSON null.
nlohmann::json variant_to_json(const std::optional<uastack::Variant>& value) {
    return value ? data_types::variant_to_json(*value) : nlohmann::json(nullptr);
}

runtime::Result<uastack::Variant, std::string> json_to_variant(const nlohmann::json& value,
                                                               std::string_view data_type) {
    return variable_type(data_type).from_json(value);
}

}  // namespace zq_opcua::server

/*
 * Implements the out-of-line parts of the core value types: readable names for status codes, the
 * current DateTime, Guid text conversion, the string forms of NodeId, ExpandedNodeId and
 * QualifiedName, structural equality for ExtensionObject and DiagnosticInfo, Variant array length
 * and the NodeId hash. The anonymous-namespace helpers do the hex, base64 and bit-name formatting
 * that the public functions build on.
 */
#include "uastack/types.hpp"

#include <chrono>
#include <cstdio>
#include <ostream>

#include "uastack/status_codes.hpp"

namespace uastack {

namespace {

// Always prints eight upper-case hex digits, so 5 becomes "0x00000005"; the 16-byte buffer fits
// the 10 characters and the terminator.
std::string hex32(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", value);
    return buffer;
}

// Names of the info bits of a status code, in the order they are printed.
void append_info_bits(std::string& out, uint32_t value) {
    auto add = [&out](const char* name) {
        out += ", ";
        out += name;
    };
    if (value & (1u << 15)) {
        add("StructureChanged");
    }
    if (value & (1u << 14)) {
        add("SemanticsChanged");
    }
    // The limit, overflow and historian bits are named only when bits 10 to 11 hold info type 1;
    // for any other info type only the two changed flags are printed.
    if (((value >> 10) & 0x3u) == 1u) {  // info type DataValue
        switch ((value >> 8) & 0x3u) {
            case 1:
                add("LimitLow");
                break;
            case 2:
                add("LimitHigh");
                break;
            case 3:
                add("LimitConstant");
                break;
            default:
                break;
        }
        if (value & (1u << 7)) {
            add("Overflow");
        }
        switch (value & 0x3u) {
            case 1:
                add("HistorianCalculated");
                break;
            case 2:
                add("HistorianInterpolated");
                break;
            default:
                break;
        }
        if (value & (1u << 2)) {
            add("HistorianPartial");
        }
        if (value & (1u << 3)) {
            add("HistorianExtraData");
        }
        if (value & (1u << 4)) {
            add("HistorianMultiValue");
        }
    }
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with '=' padding: full 3-byte groups run in the loop and a 1- or 2-byte tail is
// padded, so 4 bytes give "xxxx" plus "xx==", 8 characters in all.
std::string base64_encode(const std::vector<uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kBase64Alphabet[(n >> 18) & 63];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += kBase64Alphabet[(n >> 6) & 63];
        out += kBase64Alphabet[n & 63];
    }
    if (i + 1 == bytes.size()) {
        uint32_t n = bytes[i] << 16;
        out += kBase64Alphabet[(n >> 18) & 63];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kBase64Alphabet[(n >> 18) & 63];
        out += kBase64Alphabet[(n >> 12) & 63];
        out += kBase64Alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Returns -1 for any character that is not a hex digit, which parse treats as a refusal.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string StatusCode::name() const {
    // Zero is named without a table lookup; an unknown code prints as hex, and a known one gets
    // its info bits appended, for example "Name, StructureChanged".
    if (value == 0) {
        return "Good";
    }
    const StatusCodeInfo* info = find_status_code(*this);
    if (info == nullptr) {
        return hex32(value);
    }
    std::string out = info->name;
    append_info_bits(out, value);
    return out;
}

// Known codes show both forms, "Name (0x...)", while unknown ones only show the hex.
std::string StatusCode::diagnostic() const {
    if (find_status_code(*this) == nullptr) {
        return hex32(value);
    }
    return name() + " (" + hex32(value) + ")";
}

DateTime DateTime::now() {
    using namespace std::chrono;
    auto since_epoch = system_clock::now().time_since_epoch();
    // Counts 100-nanosecond ticks since the Unix epoch and shifts them by unix_epoch_ticks to the
    // DateTime epoch.
    auto ticks = duration_cast<duration<int64_t, std::ratio<1, 10000000>>>(since_epoch).count();
    return DateTime{unix_epoch_ticks + ticks};
}

// Writes the lower-case 8-4-4-4-12 form, 36 characters, which the 40-byte buffer holds with its
// terminator.
std::string Guid::to_string() const {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data1,
                  data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5],
                  data4[6], data4[7]);
    return buffer;
}

std::optional<Guid> Guid::parse(std::string_view text) {
    // Braces are optional: a 38-character "{...}" is reduced to the inner 36 characters before the
    // dash checks.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        return std::nullopt;
    }
    uint8_t bytes[16];
    std::size_t n = 0;
    // Dashes are skipped and every other position must start a pair of hex digits; n >= 16 stops
    // writing past the byte array.
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        int hi = hex_value(text[i]);
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0 || n >= 16) {
            return std::nullopt;
        }
        bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
        i += 2;
    }
    if (n != 16) {
        return std::nullopt;
    }
    Guid g;
    // The first three fields are read big-endian from the text, so "00112233-4455-6677-..." gives
    // data1 0x00112233, data2 0x4455 and data3 0x6677.
    g.data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
              bytes[3];
    g.data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    g.data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        g.data4[i] = bytes[8 + i];
    }
    return g;
}

// ---------------------------------------------------------------------------------------------

bool NodeId::is_null() const {
    // Any non-zero namespace makes the id non-null, whatever its identifier holds.
    if (namespace_index != 0) {
        return false;
    }
    switch (identifier.index()) {
        case 0:
            return std::get<0>(identifier) == 0;
        case 1:
            return std::get<1>(identifier).empty();
        case 2:
            return std::get<2>(identifier) == Guid{};
        default:
            return std::get<3>(identifier).empty();
    }
}

std::string to_string(const NodeId& id) {
    std::string out;
    // Namespace 0 is left out, so a numeric id 85 there prints as "i=85" and in namespace 2 as
    // "ns=2;i=85".
    if (id.namespace_index != 0) {
        out = "ns=" + std::to_string(id.namespace_index) + ";";
    }
    switch (id.identifier.index()) {
        case 0:
            out += "i=" + std::to_string(std::get<0>(id.identifier));
            break;
        case 1:
            out += "s=" + std::get<1>(id.identifier);
            break;
        case 2:
            out += "g=" + std::get<2>(id.identifier).to_string();
            break;
        default:
            out += "b=" + base64_encode(std::get<3>(id.identifier).bytes());
            break;
    }
    return out;
}

std::string to_string(const ExpandedNodeId& id) {
    std::string out;
    if (id.server_index != 0) {
        out += "svr=" + std::to_string(id.server_index) + ";";
    }
    // With a namespace URI the index is cleared before printing, so the text names the namespace
    // once, as "nsu=...;" and not as "ns=".
    if (!id.namespace_uri.is_null()) {
        out += "nsu=" + id.namespace_uri.str() + ";";
        NodeId without_ns = id.node_id;
        without_ns.namespace_index = 0;
        return out + to_string(without_ns);
    }
    return out + to_string(id.node_id);
}

std::string to_string(const QualifiedName& name) {
    if (name.namespace_index == 0) {
        return name.name.str();
    }
    // Namespace 0 prints the bare name; otherwise the index comes first, as "2:Name".
    return std::to_string(name.namespace_index) + ":" + name.name.str();
}

// ---------------------------------------------------------------------------------------------

bool ExtensionObject::operator==(const ExtensionObject& other) const {
    if (type_id != other.type_id) {
        return false;
    }
    // A decoded object and an encoded one are never equal, even when the encoded body would decode
    // to the same value.
    if (decoded && other.decoded) {
        return decoded->equals(*other.decoded);
    }
    if (decoded || other.decoded) {
        return false;
    }
    return encoding == other.encoding && body == other.body;
}

bool DiagnosticInfo::operator==(const DiagnosticInfo& other) const {
    if (symbolic_id != other.symbolic_id || namespace_uri != other.namespace_uri ||
        locale != other.locale || localized_text != other.localized_text ||
        additional_info != other.additional_info || inner_status_code != other.inner_status_code) {
        return false;
    }
    // Equal only when both inner infos are missing or both exist and compare equal, which recurses
    // down the chain.
    if (!inner_diagnostic_info || !other.inner_diagnostic_info) {
        return !inner_diagnostic_info && !other.inner_diagnostic_info;
    }
    return *inner_diagnostic_info == *other.inner_diagnostic_info;
}

const char* builtin_type_name(BuiltinType type) {
    static constexpr const char* kNames[] = {
        "Null",          "Boolean",       "SByte",           "Byte",           "Int16",
        "UInt16",        "Int32",         "UInt32",          "Int64",          "UInt64",
        "Float",         "Double",        "String",          "DateTime",       "Guid",
        "ByteString",    "XmlElement",    "NodeId",          "ExpandedNodeId", "StatusCode",
        "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",      "Variant",
        "DiagnosticInfo"};
    auto index = static_cast<std::size_t>(type);
    // The enum value is used as the table index, so any value past the last name returns
    // "Unknown".
    return index < std::size(kNames) ? kNames[index] : "Unknown";
}

std::size_t Variant::array_length() const {
    if (!is_array()) {
        return 0;
    }
    return std::visit(
        [](const auto& v) -> std::size_t {
            using V = std::decay_t<decltype(v)>;
            // UaString and ByteString have size() but are counted as single values here, so they
            // report 0.
            if constexpr (requires { v.size(); } && !std::is_same_v<V, UaString> &&
                          !std::is_same_v<V, ByteString>) {
                return v.size();
            } else {
                return 0;
            }
        },
        storage_);
}

std::ostream& operator<<(std::ostream& out, const StatusCode& code) {
    return out << code.diagnostic();
}
std::ostream& operator<<(std::ostream& out, const NodeId& id) {
    return out << to_string(id);
}

}  // namespace uastack

std::size_t std::hash<uastack::NodeId>::operator()(const uastack::NodeId& id) const noexcept {
    // The variant index is part of the seed, so a numeric and a string identifier with equal
    // hashes still start from different seeds.
    std::size_t seed = std::hash<uint16_t>{}(id.namespace_index) * 31 + id.identifier.index();
    auto mix = [&seed](std::size_t h) {
        // The usual hash-combine step, folding each part into the seed so that the order of the
        // parts changes the result.
        seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    switch (id.identifier.index()) {
        case 0:
            mix(std::hash<uint32_t>{}(std::get<0>(id.identifier)));
            break;
        case 1:
            mix(std::hash<std::string>{}(std::get<1>(id.identifier)));
            break;
        case 2: {
            const auto& g = std::get<2>(id.identifier);
            mix(g.data1);
            // data2 and data3 are packed into one value so each Guid field is mixed once.
            mix((std::size_t(g.data2) << 16) | g.data3);
            for (auto b : g.data4) {
                mix(b);
            }
            break;
        }
        default: {
            const auto& bytes = std::get<3>(id.identifier).bytes();
            mix(std::hash<std::string_view>{}(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
            break;
        }
    }
    return seed;
}

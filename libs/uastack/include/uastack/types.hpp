#pragma once

// The built-in types of OPC UA as plain C++ values. Every type is copyable and equality
// comparable; nullable wire values (String, ByteString) keep null distinct from empty.

#include <array>
#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace uastack {

class BinaryWriter;

// ---------------------------------------------------------------------------------------------
// StatusCode

struct StatusCode {
    uint32_t value = 0;

    constexpr StatusCode() = default;
    constexpr StatusCode(uint32_t v) : value(v) {}

    constexpr bool is_good() const { return (value >> 30) == 0; }
    constexpr bool is_uncertain() const { return (value >> 30) == 1; }
    constexpr bool is_bad() const { return (value & 0x80000000u) != 0; }
    // The code without its info bits (the part that names the condition).
    constexpr uint32_t code() const { return value & 0xFFFF0000u; }
    constexpr bool same_code(StatusCode other) const { return code() == other.code(); }

    // "Good", "BadTimeout", "GoodMoreData, Overflow"; unknown codes as "0x80AB0000".
    std::string name() const;
    // "BadNodeIdUnknown (0x80340000)".
    std::string diagnostic() const;

    constexpr bool operator==(const StatusCode&) const = default;
};

// ---------------------------------------------------------------------------------------------
// DateTime: 100 ns ticks since 1601-01-01 00:00 UTC.

struct DateTime {
    int64_t ticks = 0;

    // Ticks between 1601-01-01 and 1970-01-01.
    static constexpr int64_t unix_epoch_ticks = 116444736000000000LL;

    static DateTime now();
    static constexpr DateTime from_unix_ms(int64_t ms) {
        return DateTime{unix_epoch_ticks + ms * 10000};
    }
    constexpr int64_t to_unix_ms() const { return (ticks - unix_epoch_ticks) / 10000; }
    constexpr bool is_null() const { return ticks == 0; }

    constexpr auto operator<=>(const DateTime&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Guid

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};

    // Canonical text form "72962b91-fa75-4ae6-8d28-b404dc7daf63" (lower case).
    std::string to_string() const;
    // Parses the canonical form (either case, optional braces).
    static std::optional<Guid> parse(std::string_view text);

    auto operator<=>(const Guid&) const = default;
};

// ---------------------------------------------------------------------------------------------
// UaString: nullable text. Default-constructed is null; from std::string/const char* it is set.

class UaString {
  public:
    UaString() = default;
    UaString(std::string text) : text_(std::move(text)), null_(false) {}
    UaString(std::string_view text) : text_(text), null_(false) {}
    UaString(const char* text) : text_(text ? text : ""), null_(text == nullptr) {}
    static UaString null() { return UaString(); }

    bool is_null() const { return null_; }
    bool empty() const { return text_.empty(); }
    std::size_t size() const { return text_.size(); }
    // The text; "" for null.
    const std::string& str() const { return text_; }
    operator const std::string&() const { return text_; }

    auto operator<=>(const UaString&) const = default;
    bool operator==(const UaString&) const = default;

  private:
    std::string text_;
    bool null_ = true;
};

// ---------------------------------------------------------------------------------------------
// ByteString: nullable bytes. Default-constructed is null.

class ByteString {
  public:
    ByteString() = default;
    ByteString(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), null_(false) {}
    ByteString(const uint8_t* data, std::size_t size) : bytes_(data, data + size), null_(false) {}
    static ByteString null() { return ByteString(); }
    static ByteString from_text(std::string_view text) {
        return ByteString(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }

    bool is_null() const { return null_; }
    bool empty() const { return bytes_.empty(); }
    std::size_t size() const { return bytes_.size(); }
    const uint8_t* data() const { return bytes_.data(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t>& mutable_bytes() {
        null_ = false;
        return bytes_;
    }

    auto operator<=>(const ByteString&) const = default;
    bool operator==(const ByteString&) const = default;

  private:
    std::vector<uint8_t> bytes_;
    bool null_ = true;
};

// XmlElement: an XML fragment, carried as (nullable) UTF-8 text.
struct XmlElement {
    UaString value;
    auto operator<=>(const XmlElement&) const = default;
    bool operator==(const XmlElement&) const = default;
};

// ---------------------------------------------------------------------------------------------
// NodeId

enum class IdentifierType : uint8_t { Numeric = 0, String = 1, Guid = 2, Opaque = 3 };

struct NodeId {
    uint16_t namespace_index = 0;
    std::variant<uint32_t, std::string, Guid, ByteString> identifier = uint32_t{0};

    NodeId() = default;
    NodeId(uint16_t ns, uint32_t id) : namespace_index(ns), identifier(id) {}
    NodeId(uint16_t ns, std::string id) : namespace_index(ns), identifier(std::move(id)) {}
    NodeId(uint16_t ns, Guid id) : namespace_index(ns), identifier(id) {}
    NodeId(uint16_t ns, ByteString id) : namespace_index(ns), identifier(std::move(id)) {}

    static NodeId numeric(uint16_t ns, uint32_t id) { return NodeId(ns, id); }
    // A namespace-0 numeric id, e.g. NodeId::numeric(id::ObjectsFolder).
    static NodeId numeric(uint32_t id) { return NodeId(0, id); }
    static NodeId string(uint16_t ns, std::string id) { return NodeId(ns, std::move(id)); }
    static NodeId guid(uint16_t ns, Guid id) { return NodeId(ns, id); }
    static NodeId opaque(uint16_t ns, ByteString id) { return NodeId(ns, std::move(id)); }

    IdentifierType identifier_type() const {
        return static_cast<IdentifierType>(identifier.index());
    }
    // The null NodeId: namespace 0 and a numeric 0, empty string, zero Guid or empty bytes.
    bool is_null() const;
    bool is_numeric() const { return identifier.index() == 0; }
    // The numeric identifier, or nullopt for the other forms.
    std::optional<uint32_t> as_numeric() const {
        if (auto* n = std::get_if<uint32_t>(&identifier)) {
            return *n;
        }
        return std::nullopt;
    }
    // True for the namespace-0 numeric id `id`.
    bool is_ns0(uint32_t id) const { return namespace_index == 0 && as_numeric() == id; }

    auto operator<=>(const NodeId&) const = default;
    bool operator==(const NodeId&) const = default;
};

// THE text form of a NodeId, used project-wide: "i=85", "ns=1;s=Reactor.Level",
// "ns=2;g=09094f2e-...", "ns=1;b=<base64>" (namespace part left out for namespace 0).
std::string to_string(const NodeId& id);

struct ExpandedNodeId {
    NodeId node_id;
    UaString namespace_uri;  // null when not given
    uint32_t server_index = 0;

    ExpandedNodeId() = default;
    ExpandedNodeId(NodeId id) : node_id(std::move(id)) {}
    ExpandedNodeId(NodeId id, UaString uri, uint32_t server)
        : node_id(std::move(id)), namespace_uri(std::move(uri)), server_index(server) {}

    bool is_local() const { return server_index == 0 && namespace_uri.is_null(); }

    auto operator<=>(const ExpandedNodeId&) const = default;
    bool operator==(const ExpandedNodeId&) const = default;
};

// "svr=1;nsu=http://...;s=X" style, with the parts left out that are not set.
std::string to_string(const ExpandedNodeId& id);

// ---------------------------------------------------------------------------------------------
// QualifiedName, LocalizedText

struct QualifiedName {
    uint16_t namespace_index = 0;
    UaString name;

    QualifiedName() = default;
    QualifiedName(uint16_t ns, UaString n) : namespace_index(ns), name(std::move(n)) {}

    auto operator<=>(const QualifiedName&) const = default;
    bool operator==(const QualifiedName&) const = default;
};

// "1:Name", or "Name" in namespace 0.
std::string to_string(const QualifiedName& name);

struct LocalizedText {
    UaString locale;  // null: not given
    UaString text;    // null: not given

    LocalizedText() = default;
    LocalizedText(UaString l, UaString t) : locale(std::move(l)), text(std::move(t)) {}
    // Text without a locale.
    static LocalizedText from_text(UaString t) { return LocalizedText(UaString(), std::move(t)); }

    auto operator<=>(const LocalizedText&) const = default;
    bool operator==(const LocalizedText&) const = default;
};

// ---------------------------------------------------------------------------------------------
// ExtensionObject: a structure identified by its encoding id. A body whose type the stack knows
// is decoded into that C++ struct (`get_if<T>()`); any other is kept as opaque bytes.

// A decoded structure body (type-erased). Made with ExtensionObject::from<T>().
class ExtensionBody {
  public:
    virtual ~ExtensionBody() = default;
    virtual const std::type_info& type() const = 0;
    virtual bool equals(const ExtensionBody& other) const = 0;
    virtual void encode(BinaryWriter& writer) const = 0;
};

template <class T>
class TypedExtensionBody final : public ExtensionBody {
  public:
    explicit TypedExtensionBody(T v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(T); }
    bool equals(const ExtensionBody& other) const override {
        auto* o = dynamic_cast<const TypedExtensionBody<T>*>(&other);
        return o != nullptr && o->value == value;
    }
    void encode(BinaryWriter& writer) const override;  // defined in encoding/binary.hpp
    T value;
};

enum class ExtensionObjectEncoding : uint8_t { None = 0, ByteString = 1, Xml = 2 };

struct ExtensionObject {
    // The encoding id as on the wire (e.g. i=321, AnonymousIdentityToken_Encoding_DefaultBinary).
    NodeId type_id;
    ExtensionObjectEncoding encoding = ExtensionObjectEncoding::None;
    // The raw body (binary, or XML text) when not decoded.
    ByteString body;
    // The decoded body when the type is known.
    std::shared_ptr<const ExtensionBody> decoded;

    bool is_empty() const { return encoding == ExtensionObjectEncoding::None && !decoded; }

    // Wraps a known structure (any struct of messages.hpp with a binary encoding id).
    template <class T>
    static ExtensionObject from(T value) {
        ExtensionObject eo;
        eo.type_id = NodeId(0, T::binary_encoding_id);
        eo.encoding = ExtensionObjectEncoding::ByteString;
        eo.decoded = std::make_shared<TypedExtensionBody<T>>(std::move(value));
        return eo;
    }
    // The decoded body if it is a T.
    template <class T>
    const T* get_if() const {
        if (auto* typed = dynamic_cast<const TypedExtensionBody<T>*>(decoded.get())) {
            return &typed->value;
        }
        return nullptr;
    }

    bool operator==(const ExtensionObject& other) const;
};

// ---------------------------------------------------------------------------------------------
// DiagnosticInfo (recursive; decoding limits its depth).

struct DiagnosticInfo {
    std::optional<int32_t> symbolic_id;
    std::optional<int32_t> namespace_uri;
    std::optional<int32_t> locale;
    std::optional<int32_t> localized_text;
    std::optional<UaString> additional_info;
    std::optional<StatusCode> inner_status_code;
    std::shared_ptr<DiagnosticInfo> inner_diagnostic_info;

    bool is_empty() const {
        return !symbolic_id && !namespace_uri && !locale && !localized_text && !additional_info &&
               !inner_status_code && !inner_diagnostic_info;
    }
    bool operator==(const DiagnosticInfo& other) const;
};

// ---------------------------------------------------------------------------------------------
// BuiltinType, AttributeId

enum class BuiltinType : uint8_t {
    Null = 0,
    Boolean = 1,
    SByte = 2,
    Byte = 3,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Int64 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    String = 12,
    DateTime = 13,
    Guid = 14,
    ByteString = 15,
    XmlElement = 16,
    NodeId = 17,
    ExpandedNodeId = 18,
    StatusCode = 19,
    QualifiedName = 20,
    LocalizedText = 21,
    ExtensionObject = 22,
    DataValue = 23,
    Variant = 24,
    DiagnosticInfo = 25,
};

// "Boolean", "Double", ... ("Null" for 0).
const char* builtin_type_name(BuiltinType type);

enum class AttributeId : uint32_t {
    NodeId = 1,
    NodeClass = 2,
    BrowseName = 3,
    DisplayName = 4,
    Description = 5,
    WriteMask = 6,
    UserWriteMask = 7,
    IsAbstract = 8,
    Symmetric = 9,
    InverseName = 10,
    ContainsNoLoops = 11,
    EventNotifier = 12,
    Value = 13,
    DataType = 14,
    ValueRank = 15,
    ArrayDimensions = 16,
    AccessLevel = 17,
    UserAccessLevel = 18,
    MinimumSamplingInterval = 19,
    Historizing = 20,
    Executable = 21,
    UserExecutable = 22,
    DataTypeDefinition = 23,
    RolePermissions = 24,
    UserRolePermissions = 25,
    AccessRestrictions = 26,
    AccessLevelEx = 27,
};

// ---------------------------------------------------------------------------------------------
// Box: a heap-held value with value semantics, for the recursive Variant <-> DataValue.

template <class T>
class Box {
  public:
    Box() : ptr_(std::make_unique<T>()) {}
    Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& other) : ptr_(std::make_unique<T>(*other)) {}
    Box(Box&& other) noexcept : ptr_(std::move(other.ptr_)) {}
    Box& operator=(const Box& other) {
        if (this != &other) {
            ptr_ = std::make_unique<T>(*other);
        }
        return *this;
    }
    Box& operator=(Box&& other) noexcept {
        ptr_ = std::move(other.ptr_);
        return *this;
    }
    ~Box() = default;

    T& operator*() {
        assert(ptr_);
        return *ptr_;
    }
    const T& operator*() const {
        assert(ptr_);
        return *ptr_;
    }
    T* operator->() { return &**this; }
    const T* operator->() const { return &**this; }
    T* get() const { return ptr_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return *a == *b; }

  private:
    std::unique_ptr<T> ptr_;
};

// ---------------------------------------------------------------------------------------------
// Variant: empty, a scalar of a built-in type, or an array of one built-in type with optional
// array dimensions. The storage index equals the BuiltinType for scalars (1..25) and
// 25 + BuiltinType for arrays, so Int32 and UInt32 values stay apart.

struct DataValue;
class Variant;

// Stands in the place of the (not allowed) scalar Variant so that indices line up.
struct NoScalarVariant {
    bool operator==(const NoScalarVariant&) const = default;
};

class Variant {
  public:
    using Storage = std::variant<
        std::monostate,
        // scalars, in BuiltinType order
        bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, float,
        double, UaString, DateTime, Guid, ByteString, XmlElement, NodeId, ExpandedNodeId,
        StatusCode, QualifiedName, LocalizedText, ExtensionObject, Box<DataValue>, NoScalarVariant,
        DiagnosticInfo,
        // arrays, in BuiltinType order
        std::vector<bool>, std::vector<int8_t>, std::vector<uint8_t>, std::vector<int16_t>,
        std::vector<uint16_t>, std::vector<int32_t>, std::vector<uint32_t>, std::vector<int64_t>,
        std::vector<uint64_t>, std::vector<float>, std::vector<double>, std::vector<UaString>,
        std::vector<DateTime>, std::vector<Guid>, std::vector<ByteString>, std::vector<XmlElement>,
        std::vector<NodeId>, std::vector<ExpandedNodeId>, std::vector<StatusCode>,
        std::vector<QualifiedName>, std::vector<LocalizedText>, std::vector<ExtensionObject>,
        std::vector<DataValue>, std::vector<Variant>, std::vector<DiagnosticInfo>>;

    template <class T>
    static constexpr bool holds_alternative_type = [] {
        return []<std::size_t... I>(std::index_sequence<I...>) {
            return (std::is_same_v<T, std::variant_alternative_t<I, Storage>> || ...);
        }
        (std::make_index_sequence<std::variant_size_v<Storage>>{});
    }();

    Variant() = default;
    // Any scalar or array alternative, by exact type: Variant(int32_t{5}), Variant(2.5),
    // Variant(std::vector<double>{...}).
    template <class T>
    requires(holds_alternative_type<std::decay_t<T>> &&
             !std::is_same_v<std::decay_t<T>, std::monostate> &&
             !std::is_same_v<std::decay_t<T>, NoScalarVariant>) Variant(T&& value)
        : storage_(std::forward<T>(value)) {}
    // Text as a String scalar.
    Variant(const char* text);
    Variant(std::string text);
    Variant(std::string_view text);
    Variant(DataValue value);  // a scalar DataValue
    // An array with dimensions (a matrix): `values` holds the elements in row-major order.
    template <class T>
    static Variant matrix(std::vector<T> values, std::vector<int32_t> dimensions);

    Variant(const Variant&);
    Variant(Variant&&) noexcept;
    Variant& operator=(const Variant&);
    Variant& operator=(Variant&&) noexcept;
    ~Variant();

    bool is_empty() const { return storage_.index() == 0; }
    bool is_scalar() const { return storage_.index() >= 1 && storage_.index() <= 25; }
    bool is_array() const { return storage_.index() > 25; }
    // The built-in type of the scalar or of the array's elements (Null when empty).
    BuiltinType type() const {
        auto i = storage_.index();
        return static_cast<BuiltinType>(i > 25 ? i - 25 : i);
    }

    // The value if it is a T: get_if<double>() for a scalar, get_if<std::vector<double>>() for
    // an array, get_if<DataValue>() for a scalar DataValue.
    template <class T>
    const T* get_if() const {
        if constexpr (std::is_same_v<T, DataValue>) {
            auto* box = std::get_if<Box<DataValue>>(&storage_);
            return box ? box->get() : nullptr;
        } else {
            return std::get_if<T>(&storage_);
        }
    }
    template <class T>
    T* get_if() {
        return const_cast<T*>(std::as_const(*this).template get_if<T>());
    }

    // Number of elements of an array (0 for scalars and empty).
    std::size_t array_length() const;

    const Storage& storage() const { return storage_; }
    Storage& storage() { return storage_; }

    // Dimensions of a multi-dimensional array; empty for scalars and one-dimensional arrays.
    std::vector<int32_t> array_dimensions;

    bool operator==(const Variant& other) const;

  private:
    Storage storage_;
};

// ---------------------------------------------------------------------------------------------
// DataValue

struct DataValue {
    std::optional<Variant> value;
    std::optional<StatusCode> status;
    std::optional<DateTime> source_timestamp;
    std::optional<DateTime> server_timestamp;
    std::optional<uint16_t> source_picoseconds;
    std::optional<uint16_t> server_picoseconds;

    DataValue() = default;
    DataValue(Variant v) : value(std::move(v)) {}

    bool operator==(const DataValue&) const = default;
};

// Defined here, where DataValue is complete, because the storage's destructor needs it.
inline Variant::Variant(const Variant&) = default;
inline Variant::Variant(Variant&&) noexcept = default;
inline Variant& Variant::operator=(const Variant&) = default;
inline Variant& Variant::operator=(Variant&&) noexcept = default;
inline Variant::~Variant() = default;
template <class T>
Variant Variant::matrix(std::vector<T> values, std::vector<int32_t> dimensions) {
    Variant v(std::move(values));
    v.array_dimensions = std::move(dimensions);
    return v;
}
inline Variant::Variant(const char* text) : storage_(UaString(text)) {}
inline Variant::Variant(std::string text) : storage_(UaString(std::move(text))) {}
inline Variant::Variant(std::string_view text) : storage_(UaString(text)) {}
inline Variant::Variant(DataValue value) : storage_(Box<DataValue>(std::move(value))) {}
inline bool Variant::operator==(const Variant& other) const {
    return storage_ == other.storage_ && array_dimensions == other.array_dimensions;
}

// For test output and logs: the name / text forms above.
std::ostream& operator<<(std::ostream& out, const StatusCode& code);
std::ostream& operator<<(std::ostream& out, const NodeId& id);

}  // namespace uastack

template <>
struct std::hash<uastack::NodeId> {
    std::size_t operator()(const uastack::NodeId& id) const noexcept;
};

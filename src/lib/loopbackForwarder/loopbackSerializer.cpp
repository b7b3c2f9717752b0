#include "loopbackForwarder/loopbackSerializer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <typeinfo>
#include <vector>

#include "base/jsonString.h"
#include "tracker/rememberedOrder.h"

namespace telemetry {

namespace {

constexpr const char* kEmailMember = "enrolled_user_email";
constexpr const char* kMasked = "<masked>";

using Utf8 = quelt::expected<std::string, std::error_code>;

Utf8 ToUtf8(const quelt::PlatformString& text) {
  return quelt::ConvertMultibyteToUtf8(text, quelt::ConvertStringMode::Exact);
}

// The time of a property whose value type is `TimePoint` or an optional of it; nothing when
// the property is of neither kind. `ok` turns false when the declared types disagree.
template <typename TimePoint>
std::optional<TlmTimePoint> ReadTime(const EventProperty& property, const EventData& data,
                                     bool& ok) {
  if (property.m_isOptional && *property.m_innerType == typeid(TimePoint)) {
    if (*property.m_valueType != typeid(std::optional<TimePoint>)) {
      ok = false;
      return std::nullopt;
    }
    const auto* value = static_cast<const std::optional<TimePoint>*>(property.m_address(data));
    if (!value->has_value()) {
      ok = false;
      return std::nullopt;
    }
    return std::chrono::time_point_cast<std::chrono::microseconds>(**value);
  }
  if (!property.m_isOptional && *property.m_valueType == typeid(TimePoint)) {
    const auto* value = static_cast<const TimePoint*>(property.m_address(data));
    if (*value == TimePoint::min()) {
      return TlmTimePoint::min();
    }
    return std::chrono::time_point_cast<std::chrono::microseconds>(*value);
  }
  return std::nullopt;
}

// Whole milliseconds since the epoch, truncated toward zero on both sides of it.
void AppendTimeText(TlmTimePoint time, std::string& out) {
  char digits[24];
  auto written = std::to_chars(std::begin(digits), std::end(digits),
                               static_cast<int64_t>(time.time_since_epoch().count() / 1000));
  out.append(digits, written.ptr);
}

bool IsTimeProperty(const EventProperty& property) {
  const std::type_info& type =
      property.m_isOptional ? *property.m_innerType : *property.m_valueType;
  return type == typeid(TlmTimePoint) || type == typeid(std::chrono::system_clock::time_point);
}

// The record's members while it is made: names and values either lie where they are (static
// names, texts of the event read in place) or were written into the record's arena.
class Members {
 public:
  explicit Members(bool utf8) : m_utf8(utf8) {
    m_members.clear();
    m_arena.clear();
  }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;
  ~Members() {
    // A buffer that a very large event grew is let go.
    if (m_arena.capacity() > 64 * 1024) {
      std::string().swap(m_arena);
    }
  }

  // A member whose value is platform text; false when a text does not convert.
  bool Add(std::string_view name, std::string_view value) {
    Piece valuePiece;
    if (!Text(value, valuePiece)) {
      return false;
    }
    return AddPiece(name, valuePiece);
  }
  // A member whose value is UTF-8 already.
  bool AddUtf8(std::string_view name, std::string_view value) {
    return AddPiece(name, Piece{value.data(), 0, value.size()});
  }
  // A member whose value is written into the arena by `write`.
  template <typename Write>
  bool AddWritten(std::string_view name, Write&& write) {
    size_t start = m_arena.size();
    if (!write(m_arena)) {
      m_arena.resize(start);
      return false;
    }
    if (m_arena.size() == start) {
      return true;  // an empty text leaves the member out
    }
    return AddPiece(name, Piece{nullptr, start, m_arena.size() - start});
  }
  // Platform text as UTF-8 appended to `out`; false when it does not convert.
  bool AppendText(std::string_view text, std::string& out) const {
    if (m_utf8) {
      out.append(text);
      return true;
    }
    auto converted = ToUtf8(quelt::PlatformString(text));
    if (!converted) {
      return false;
    }
    out += *converted;
    return true;
  }

  // The compact object: members in byte order of their names, the last of a name winning.
  // `table` is the event's property table, whose events give their members alike.
  bool Write(std::string& out, const void* table) const {
    SortByRememberedOrder(
        std::span<Member>(m_members), table,
        [this](const Member& a, const Member& b) {
          int order = View(a.name).compare(View(b.name));
          return order != 0 ? order < 0 : a.order < b.order;
        },
        [](const Member& member) { return member.order; });
    out += '{';
    bool first = true;
    for (size_t i = 0; i < m_members.size(); ++i) {
      std::string_view name = View(m_members[i].name);
      if (i + 1 < m_members.size() && View(m_members[i + 1].name) == name) {
        continue;
      }
      if (!first) {
        out += ',';
      }
      first = false;
      if (!quelt::AppendJsonString(name, out)) {
        return false;
      }
      out += ':';
      if (!quelt::AppendJsonString(View(m_members[i].value), out)) {
        return false;
      }
    }
    out += '}';
    return true;
  }

 private:
  // Text that lies at `data`, or in the arena at `offset` when `data` is null.
  struct Piece {
    const char* data = nullptr;
    size_t offset = 0;
    size_t size = 0;
  };
  struct Member {
    Piece name;
    Piece value;
    size_t order;
  };

  std::string_view View(const Piece& piece) const {
    return piece.data ? std::string_view(piece.data, piece.size)
                      : std::string_view(m_arena).substr(piece.offset, piece.size);
  }
  // Platform text as UTF-8: where it lies in a UTF-8 locale, else converted into the arena.
  bool Text(std::string_view text, Piece& piece) {
    if (m_utf8) {
      piece = Piece{text.data(), 0, text.size()};
      return true;
    }
    size_t start = m_arena.size();
    if (!AppendText(text, m_arena)) {
      return false;
    }
    piece = Piece{nullptr, start, m_arena.size() - start};
    return true;
  }
  bool AddPiece(std::string_view name, const Piece& value) {
    Piece namePiece;
    if (!Text(name, namePiece)) {
      return false;
    }
    m_members.push_back(Member{namePiece, value, m_members.size()});
    return true;
  }

  const bool m_utf8;
  // Kept from record to record on this thread, so that a record costs no allocation of its own.
  static thread_local std::vector<Member> m_members;
  static thread_local std::string m_arena;
};

thread_local std::vector<Members::Member> Members::m_members;
thread_local std::string Members::m_arena;

// The platform text behind a property whose value is text, plain or optional: its text form is
// the text itself, so it is read where it lies. The empty text for an optional without value,
// as its text form has; null for any other value.
const quelt::PlatformString* TextMember(const EventProperty& property, const EventData& data) {
  static const quelt::PlatformString kNoText;
  if (!property.m_address) {
    return nullptr;
  }
  if (*property.m_valueType == typeid(quelt::PlatformString)) {
    return static_cast<const quelt::PlatformString*>(property.m_address(data));
  }
  if (*property.m_valueType == typeid(std::optional<quelt::PlatformString>)) {
    const auto* text =
        static_cast<const std::optional<quelt::PlatformString>*>(property.m_address(data));
    return *text ? &**text : &kNoText;
  }
  return nullptr;
}

// Adds one property to the record; false when the record cannot be made.
bool AddProperty(Members& record, const EventProperty& property, const EventData& data) {
  if (!property.m_hasValue(data) || !property.m_isSupported(data)) {
    return true;
  }
  if (property.m_isContainer) {
    return record.AddWritten(property.m_name, [&](std::string& out) {
      // Each element, then "," unless nothing is written yet; the last "," goes at the end.
      const size_t start = out.size();
      for (const auto& element : property.m_toStringArray(data)) {
        if (!record.AppendText(element, out)) {
          return false;
        }
        if (out.size() != start) {
          out += ',';
        }
      }
      if (out.size() != start) {
        out.pop_back();
      }
      return true;
    });
  }
  if (IsTimeProperty(property)) {
    bool ok = true;
    std::optional<TlmTimePoint> time = ReadTime<TlmTimePoint>(property, data, ok);
    if (!time && ok) {
      time = ReadTime<std::chrono::system_clock::time_point>(property, data, ok);
    }
    if (!ok || !time) {
      return false;
    }
    if (*time == TlmTimePoint::min()) {
      return true;
    }
    return record.AddWritten(property.m_name, [&](std::string& out) {
      AppendTimeText(*time, out);
      return true;
    });
  }
  if (const quelt::PlatformString* text = TextMember(property, data)) {
    return text->empty() || record.Add(property.m_name, *text);
  }
  return record.AddWritten(property.m_name, [&](std::string& out) {
    return record.AppendText(property.m_toString(data), out);
  });
}

}  // namespace

const std::shared_ptr<quelt::log::Logger>& LoopbackSerializer::GetLogger() {
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::LoopbackForwarder");
  return s_logger;
}

std::string LoopbackSerializer::TimeText(TlmTimePoint time) {
  std::string text;
  AppendTimeText(time, text);
  return text;
}

quelt::expected<std::string, TlmStatus> LoopbackSerializer::SerializeEvent(
    const std::shared_ptr<TrackerEvent>& event, const std::shared_ptr<QuorvDecorator>& decorator,
    const std::shared_ptr<SystemInfo>& systemInfo) {
  if (!decorator) {
    return quelt::unexpected(TlmStatus::InvalidParam);
  }
  // A control event has no descriptor: that is the caller's error and throws.
  const EventDescriptor& descriptor = event->GetEventDesc();
  const EventData& data = *event->GetData();
  try {
    // In a UTF-8 locale platform text is UTF-8 already and is read where it lies; its bytes
    // are checked as the JSON text is written.
    Members record(quelt::PlatformEncodingIsUtf8());
    if (!record.Add("event_type", descriptor.m_category)) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    if (descriptor.HasFlag(EventDescFlag::EnrolledUserEmail)) {
      auto email =
          ToUtf8(systemInfo ? systemInfo->GetEnrolledUserEmail() : quelt::PlatformString());
      if (email && email->empty()) {
        record.AddUtf8(kEmailMember, "");  // set even when no address is known
      } else if (email) {
        record.AddWritten(kEmailMember, [&](std::string& out) {
          out += *email;
          return true;
        });
      } else {
        QUELT_LOG_TRACE(GetLogger(), "No valid enrolled_user_email for event: {}",
                        descriptor.m_name);
      }
    }
    if (descriptor.m_kind == static_cast<uint32_t>(EventKind::Event) &&
        !record.Add("event_name", descriptor.m_name)) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    record.AddWritten("trigger_time", [&](std::string& out) {
      AppendTimeText(data.GetTriggerTime(), out);
      return true;
    });
    const PropertyList& properties =
        data.GetPropertiesDesc(event->GetVersion(), event->GetPropertiesDescType());
    for (const EventProperty& property : properties) {
      if (!AddProperty(record, property, data)) {
        return quelt::unexpected(TlmStatus::Unexpected);
      }
    }
    if (descriptor.IsSnapshotEntity()) {
      record.AddUtf8("entity_operation",
                     data.GetEntityState() == EntityActiveState::Inactive ? "delete" : "post");
    }
    // Text that is not valid UTF-8 although the conversion let it through fails here.
    std::string text;
    text.reserve(256);
    if (!record.Write(text, &properties)) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    return text;
  } catch (const std::exception&) {
    // A property format that fails, a version out of range.
    return quelt::unexpected(TlmStatus::Unexpected);
  }
}

std::string LoopbackSerializer::MaskRecordForLog(std::string_view record) {
  nlohmann::json json = nlohmann::json::parse(record, nullptr, false);
  if (!json.is_object()) {
    return "<unreadable record>";
  }
  auto found = json.find(kEmailMember);
  if (found != json.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
    *found = kMasked;
  }
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace telemetry

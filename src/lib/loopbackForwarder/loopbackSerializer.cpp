#include "loopbackForwarder/loopbackSerializer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <typeinfo>
#include <vector>

#include "base/jsonString.h"
#include "tracker/tablePlan.h"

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

// How the records of one table (for descriptors of one kind) are made: the places of the
// record's members, in the order they are set, their names in written order, and how each
// property's value is read.
struct RecordPlan {
  enum class Kind : uint8_t {
    List,          // its texts joined with ","
    Time,          // whole milliseconds
    Text,          // platform text, read where it lies
    OptionalText,  // the same, optional
    TextForm,      // its text form
  };
  static constexpr uint32_t kNone = UINT32_MAX;

  // The descriptor's part of a plan: which of the record's own members it has.
  static uint64_t VariantOf(const EventDescriptor& descriptor) {
    return uint64_t{descriptor.HasFlag(EventDescFlag::EnrolledUserEmail)} |
           uint64_t{descriptor.m_kind == static_cast<uint32_t>(EventKind::Event)} << 1 |
           uint64_t{descriptor.IsSnapshotEntity()} << 2;
  }

  uint32_t email = kNone;
  uint32_t eventName = kNone;
  uint32_t triggerTime = 0;
  uint32_t firstProperty = 0;
  uint32_t entityOperation = kNone;
  uint32_t count = 0;
  std::vector<Kind> kinds;  // by place in the table
  MemberNames members;
};

// A name that did not convert: no UTF-8, so that its member fails the record where it is
// written, and no converted name is like it.
constexpr std::string_view kUnconvertedName = "\xFF";

RecordPlan MakeRecordPlan(const PropertyList& properties, uint64_t variant, bool utf8) {
  RecordPlan plan;
  std::vector<std::string> convertedNames;
  convertedNames.reserve(properties.size());  // no name moves while a view shows it
  std::vector<std::string_view> names;
  names.reserve(properties.size() + 5);
  auto place = [&](std::string_view name) {
    names.push_back(name);
    return static_cast<uint32_t>(names.size() - 1);
  };
  place("event_type");
  if (variant & 1) {
    plan.email = place(kEmailMember);
  }
  if (variant & 2) {
    plan.eventName = place("event_name");
  }
  plan.triggerTime = place("trigger_time");
  plan.firstProperty = static_cast<uint32_t>(names.size());
  plan.kinds.reserve(properties.size());
  for (const EventProperty& property : properties) {
    if (utf8) {
      place(property.m_name);
    } else if (auto converted = ToUtf8(property.m_name)) {
      place(convertedNames.emplace_back(std::move(*converted)));
    } else {
      place(kUnconvertedName);
    }
    using Kind = RecordPlan::Kind;
    if (property.m_isContainer) {
      plan.kinds.push_back(Kind::List);
    } else if (IsTimeProperty(property)) {
      plan.kinds.push_back(Kind::Time);
    } else if (property.m_address && *property.m_valueType == typeid(quelt::PlatformString)) {
      plan.kinds.push_back(Kind::Text);
    } else if (property.m_address &&
               *property.m_valueType == typeid(std::optional<quelt::PlatformString>)) {
      plan.kinds.push_back(Kind::OptionalText);
    } else {
      plan.kinds.push_back(Kind::TextForm);
    }
  }
  if (variant & 4) {
    plan.entityOperation = place("entity_operation");
  }
  plan.count = static_cast<uint32_t>(names.size());
  plan.members = SortMemberNames(names);
  return plan;
}

// The record's member values while it is made, by place: text that lies where it is (static
// texts, texts of the event read in place) or that was written into the record's arena.
class Record {
 public:
  Record(bool utf8, uint32_t count) : m_utf8(utf8) {
    m_values.assign(count, Piece{});
    m_arena.clear();
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() {
    // A buffer that a very large event grew is let go.
    if (m_arena.capacity() > 64 * 1024) {
      std::string().swap(m_arena);
    }
  }

  // A member whose value is platform text; false when it does not convert.
  bool Set(uint32_t place, std::string_view value) {
    if (m_utf8) {
      m_values[place] = Piece{value.data(), 0, value.size(), true};
      return true;
    }
    size_t start = m_arena.size();
    if (!AppendText(value, m_arena)) {
      return false;
    }
    m_values[place] = Piece{nullptr, start, m_arena.size() - start, true};
    return true;
  }
  // A member whose value is UTF-8 already.
  void SetUtf8(uint32_t place, std::string_view value) {
    m_values[place] = Piece{value.data(), 0, value.size(), true};
  }
  // A member whose value is written into the arena by `write`; an empty text leaves it out.
  template <typename Write>
  bool SetWritten(uint32_t place, Write&& write) {
    size_t start = m_arena.size();
    if (!write(m_arena)) {
      m_arena.resize(start);
      return false;
    }
    if (m_arena.size() != start) {
      m_values[place] = Piece{nullptr, start, m_arena.size() - start, true};
    }
    return true;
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

  // The compact object: members in byte order of their names, the last one set of a name
  // winning.
  bool Write(std::string& out, const MemberNames& names) const {
    out += '{';
    bool first = true;
    for (const MemberNames::Name& name : names.names) {
      const Piece* value = nullptr;
      for (uint32_t k = name.last; k-- > name.first;) {
        const Piece& piece = m_values[names.order[k]];
        if (piece.set) {
          value = &piece;
          break;
        }
      }
      if (!value) {
        continue;
      }
      if (name.keyLength == 0) {
        return false;  // a name that is no UTF-8
      }
      out += names.Key(name, first);
      first = false;
      if (!quelt::AppendJsonString(View(*value), out)) {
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
    bool set = false;
  };

  std::string_view View(const Piece& piece) const {
    return piece.data ? std::string_view(piece.data, piece.size)
                      : std::string_view(m_arena).substr(piece.offset, piece.size);
  }

  const bool m_utf8;
  // Kept from record to record on this thread, so that a record costs no allocation of its own.
  static thread_local std::vector<Piece> m_values;
  static thread_local std::string m_arena;
};

thread_local std::vector<Record::Piece> Record::m_values;
thread_local std::string Record::m_arena;

// Sets one property's member; false when the record cannot be made.
bool SetProperty(Record& record, uint32_t place, RecordPlan::Kind kind,
                 const EventProperty& property, const EventData& data) {
  if (!property.m_hasValue(data) || !property.m_isSupported(data)) {
    return true;
  }
  switch (kind) {
    case RecordPlan::Kind::List:
      return record.SetWritten(place, [&](std::string& out) {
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
    case RecordPlan::Kind::Time: {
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
      return record.SetWritten(place, [&](std::string& out) {
        AppendTimeText(*time, out);
        return true;
      });
    }
    case RecordPlan::Kind::Text:
      if (const auto* text = static_cast<const quelt::PlatformString*>(property.m_address(data))) {
        return text->empty() || record.Set(place, *text);
      }
      break;
    case RecordPlan::Kind::OptionalText:
      // The empty text for an optional without value, as its text form has.
      if (const auto* text =
              static_cast<const std::optional<quelt::PlatformString>*>(property.m_address(data))) {
        return !*text || (*text)->empty() || record.Set(place, **text);
      }
      break;
    case RecordPlan::Kind::TextForm:
      break;
  }
  return record.SetWritten(
      place, [&](std::string& out) { return record.AppendText(property.m_toString(data), out); });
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
    // are checked as the JSON text is written. There the table's plan is kept for its next
    // event; else the names are converted for this record.
    const bool utf8 = quelt::PlatformEncodingIsUtf8();
    const PropertyList& properties =
        data.GetPropertiesDesc(event->GetVersion(), event->GetPropertiesDescType());
    const uint64_t variant = RecordPlan::VariantOf(descriptor);
    const RecordPlan* plan = PlanFor<RecordPlan>(properties, variant, utf8, [&] {
      return std::optional<RecordPlan>(MakeRecordPlan(properties, variant, utf8));
    });

    Record record(utf8, plan->count);
    if (!record.Set(0, descriptor.m_category)) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    if (plan->email != RecordPlan::kNone) {
      auto email =
          ToUtf8(systemInfo ? systemInfo->GetEnrolledUserEmail() : quelt::PlatformString());
      if (email && email->empty()) {
        record.SetUtf8(plan->email, "");  // set even when no address is known
      } else if (email) {
        record.SetWritten(plan->email, [&](std::string& out) {
          out += *email;
          return true;
        });
      } else {
        QUELT_LOG_TRACE(GetLogger(), "No valid enrolled_user_email for event: {}",
                        descriptor.m_name);
      }
    }
    if (plan->eventName != RecordPlan::kNone && !record.Set(plan->eventName, descriptor.m_name)) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    record.SetWritten(plan->triggerTime, [&](std::string& out) {
      AppendTimeText(data.GetTriggerTime(), out);
      return true;
    });
    for (size_t i = 0; i < properties.size(); ++i) {
      if (!SetProperty(record, plan->firstProperty + static_cast<uint32_t>(i), plan->kinds[i],
                       properties[i], data)) {
        return quelt::unexpected(TlmStatus::Unexpected);
      }
    }
    if (plan->entityOperation != RecordPlan::kNone) {
      record.SetUtf8(plan->entityOperation,
                     data.GetEntityState() == EntityActiveState::Inactive ? "delete" : "post");
    }
    // Room for a record like the last one of this thread, so that it is not grown in steps.
    thread_local size_t lastSize = 256;
    std::string text;
    text.reserve(lastSize);
    // Text that is not valid UTF-8 although the conversion let it through fails here.
    if (!record.Write(text, plan->members)) {
      return quelt::unexpected(TlmStatus::Unexpected);
    }
    lastSize = std::clamp<size_t>(text.size(), 256, 64 * 1024);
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

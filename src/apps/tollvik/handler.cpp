#include "handler.h"

#include "legacyMacosHandler.h"
#include "macosHandler.h"

namespace tollvik {

TollvikStatus Handler::SetLogConfig(const std::string& name, int value, bool session) const {
  if (name == kMaxLogSize) {
    return SetMaxLogSize(value, session);
  }
  if (name == kMaxTraceLogSize) {
    return SetMaxTraceLogSize(value, session);
  }
  if (name == kMaxLogFiles) {
    return SetMaxLogFiles(value, session);
  }
  return TollvikStatus::InvalidValue;
}

TollvikStatus Handler::ResetLogLevel(bool session) const {
  return SetLogLevel(GetDefaultLogLevel(session), session);
}

TollvikStatus Handler::ResetLogConfig(const std::string& name, bool session) const {
  const std::optional<LogConfigRange> range = GetConfigWithType(name, session);
  if (!range) {
    return TollvikStatus::InvalidValue;
  }
  return SetLogConfig(name, range->defaultValue, session);
}

std::optional<LogConfigRange> Handler::GetConfigWithType(const std::string& name,
                                                         bool session) const {
  if (name == kMaxLogSize) {
    return GetMaxLogSizeConfig(session);
  }
  if (name == kMaxTraceLogSize) {
    return GetMaxTraceLogSizeConfig(session);
  }
  if (name == kMaxLogFiles) {
    return GetMaxLogFilesConfig(session);
  }
  return std::nullopt;
}

TollvikStatus Handler::ResetAllSettings(bool session) {
  if (TollvikStatus status = ResetLogLevel(session); status != TollvikStatus::Success) {
    return status;
  }
  if (TollvikStatus status = SetMaxLogSize(GetMaxLogSizeConfig(session).defaultValue, session);
      status != TollvikStatus::Success) {
    return status;
  }
  if (TollvikStatus status =
          SetMaxTraceLogSize(GetMaxTraceLogSizeConfig(session).defaultValue, session);
      status != TollvikStatus::Success) {
    return status;
  }
  return SetMaxLogFiles(GetMaxLogFilesConfig(session).defaultValue, session);
}

HandlerFactory::HandlerFactory()
    : HandlerFactory(std::make_unique<MacosHandler>(), std::make_unique<LegacyMacosHandler>(true)) {
}

HandlerFactory::HandlerFactory(std::unique_ptr<Handler> current, std::unique_ptr<Handler> legacy)
    : m_current(std::move(current)), m_legacy(std::move(legacy)) {}

HandlerFactory::~HandlerFactory() = default;

TlmLogLevel HandlerFactory::GetDefaultLogLevel(bool session) const {
  return m_current->GetDefaultLogLevel(session);
}

LogConfigRange HandlerFactory::GetMaxLogSizeConfig(bool session) const {
  return m_current->GetMaxLogSizeConfig(session);
}

LogConfigRange HandlerFactory::GetMaxTraceLogSizeConfig(bool session) const {
  return m_current->GetMaxTraceLogSizeConfig(session);
}

LogConfigRange HandlerFactory::GetMaxLogFilesConfig(bool session) const {
  return m_current->GetMaxLogFilesConfig(session);
}

TlmLogLevel HandlerFactory::GetLogLevel(bool session) const {
  return m_current->GetLogLevel(session);
}

TollvikStatus HandlerFactory::SetLogLevel(TlmLogLevel level, bool session) const {
  const TollvikStatus status = m_current->SetLogLevel(level, session);
  if (m_legacy) {
    m_legacy->SetLogLevel(level, false);
  }
  return status;
}

TollvikStatus HandlerFactory::SetLogConfig(const std::string& name, int value,
                                           bool session) const {
  const TollvikStatus status = m_current->SetLogConfig(name, value, session);
  if (m_legacy) {
    m_legacy->SetLogConfig(name, value, false);
  }
  return status;
}

TollvikStatus HandlerFactory::ResetLogLevel(bool session) const {
  const TollvikStatus status = m_current->ResetLogLevel(session);
  if (m_legacy) {
    m_legacy->ResetLogLevel(false);
  }
  return status;
}

TollvikStatus HandlerFactory::ResetLogConfig(const std::string& name, bool session) const {
  const TollvikStatus status = m_current->ResetLogConfig(name, session);
  if (m_legacy) {
    m_legacy->ResetLogConfig(name, false);
  }
  return status;
}

TollvikStatus HandlerFactory::ResetAllSettings(bool session) {
  const TollvikStatus status = m_current->ResetAllSettings(session);
  if (m_legacy) {
    m_legacy->ResetAllSettings(false);
  }
  return status;
}

void HandlerFactory::CollectLog() const { m_current->CollectLog(); }

std::optional<LogConfigRange> HandlerFactory::GetConfigWithType(const std::string& name,
                                                                bool session) const {
  return m_current->GetConfigWithType(name, session);
}

TollvikStatus HandlerFactory::SetLocalDisablement(TlmDisablementState state) const {
  return m_current->SetLocalDisablement(state);
}

TlmDisablementState HandlerFactory::GetLocalDisablement() const {
  return m_current->GetLocalDisablement();
}

TollvikStatus HandlerFactory::SetVasqManagementMode(const std::string& mode) const {
  return m_current->SetVasqManagementMode(mode);
}

std::string HandlerFactory::GetVasqManagementMode() const {
  return m_current->GetVasqManagementMode();
}

TollvikStatus HandlerFactory::SetEventDisabled(const std::string& entity, const std::string& event,
                                               bool disabled) const {
  return m_current->SetEventDisabled(entity, event, disabled);
}

}  // namespace tollvik

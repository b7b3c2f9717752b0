// The wire form of an event envelope (the `telemetry.EventEnvelope` message), written without
// building the message object.
//
// An envelope is built once per raised event that a client subscribed to; building the
// message object costs a copy of every text into the message and a UTF-8 check of each while
// serialising, and the texts here are UTF-8 already (converted names, and the serializer's
// JSON, which it checked itself). The writer gives the bytes that the protobuf runtime's
// serialisation gives for the same field values: fields in ascending number order, each as
// tag, length (texts) or value (the type, a varint; negative values as ten bytes), and fields
// that hold their default (empty text, type 0) left out.
//
// Stateless: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace telemetry {

struct EnvelopeFields {
  std::string_view eventName;
  int32_t eventType = 0;
  std::string_view eventDataFormat;
  std::string_view eventData;
  std::string_view trackerName;
};

// Appends the envelope's bytes to `out`.
void AppendEventEnvelope(const EnvelopeFields& fields, std::string& out);

}  // namespace telemetry

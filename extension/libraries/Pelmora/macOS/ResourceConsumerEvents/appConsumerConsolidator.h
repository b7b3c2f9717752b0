// Per-process consumers turned into per-application consumers: every process that may absorb
// its descendants takes their usage over (ProcessTree), then the consumers left that share a
// user and a package are merged into one.
//
// Contract:
//  1. consolidate never changes the consumers it is given: it works on copies, and returns
//     copies (one per "<user>:<packageName>", the first met in breadth-first order keeping its
//     place and gaining the attributes of the later ones).
//  2. When no tree can be made (no consumers) it logs "Could not create process tree. App
//     consumer consolidation failed." at error level and returns what it was given.
//  3. No state between calls; runs on its caller's thread.
#pragma once

#include "ResourceConsumerEvents/appConsumerInfo.h"

namespace Pelmora {

class IAppConsumerConsolidator {
 public:
  virtual ~IAppConsumerConsolidator() = default;

  virtual AppConsumers consolidate(const AppConsumers& consumers) const = 0;
};

class AppConsumerConsolidator final : public IAppConsumerConsolidator {
 public:
  AppConsumers consolidate(const AppConsumers& consumers) const override;
};

}  // namespace Pelmora

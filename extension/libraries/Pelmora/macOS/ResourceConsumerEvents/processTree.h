// The process tree of one snapshot, in which a process absorbs the usage of its descendants, so
// that an application counts with everything it started.
//
// Contract:
//  1. build(items) makes one node per process id (a later item of an id replaces an earlier
//     one) and links each node under the node of its parent id. Top level are: the items whose
//     pid and ppid are both 0 or less, the items whose parent is not among the items, and the
//     items whose chain of parents comes back to themselves (a process that names itself as its
//     parent, or a cycle after process ids were reused): such a chain is cut where it closes,
//     every process on it standing at the top. build gives none, after logging "Internal
//     error. ProcessTree creation failed. No top level processes found." at error level, when
//     there is no top-level node (an empty list).
//  2. The root owns every node; children are links to nodes of the same tree. A tree lives for
//     one consolidation.
//  3. canRollUpChildren is false for the root and for the kernel's and launchd's own entries
//     (pid 0 or 1 with ppid 0); true for every other node.
//  4. rollUp() works from the leaves up: every node that may absorb its children calls its
//     item's rollUp with their items (which have absorbed theirs first) and lets them go. Left
//     with children are then only the root and the two exempt entries.
//  5. flatten() lists the nodes of the subtree breadth first, leaving out the root and items
//     whose pid is -1.
//  6. Children are listed in the order of the items; nothing relies on it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace Pelmora {

class ProcessTreeRepresentable {
 public:
  virtual ~ProcessTreeRepresentable() = default;

  virtual int64_t pid() const = 0;
  virtual int64_t ppid() const = 0;
  // Absorbs the usage of the given items into this one.
  virtual void rollUp(const std::vector<std::shared_ptr<ProcessTreeRepresentable>>& children) = 0;
};

class ProcessTree {
 public:
  static std::unique_ptr<ProcessTree> build(
      const std::vector<std::shared_ptr<ProcessTreeRepresentable>>& items);

  ProcessTree(const ProcessTree&) = delete;
  ProcessTree& operator=(const ProcessTree&) = delete;

  // None for the root.
  const std::shared_ptr<ProcessTreeRepresentable>& representedObject() const {
    return m_representedObject;
  }
  const std::vector<ProcessTree*>& children() const { return m_children; }

  bool canRollUpChildren() const;
  void rollUp();
  std::vector<const ProcessTree*> flatten() const;

 private:
  explicit ProcessTree(std::shared_ptr<ProcessTreeRepresentable> item);

  std::shared_ptr<ProcessTreeRepresentable> m_representedObject;
  std::vector<ProcessTree*> m_children;
  // Only the root: every other node of the tree.
  std::vector<std::unique_ptr<ProcessTree>> m_nodes;
};

}  // namespace Pelmora

/*
 * Links a flat list of processes into a tree by parent id and folds usage upwards. build works out
 * the parents as indices, cuts cycles, and only then creates the nodes, which the root owns; child
 * pointers are plain links that are valid only while the root lives. rollUp changes the items
 * themselves and drops the links below each absorbing node, so a later flatten no longer reaches
 * the absorbed ones.
 */
#include "ResourceConsumerEvents/processTree.h"

#include <deque>
#include <unordered_map>

#include "Common/Logger.h"

namespace Pelmora {

ProcessTree::ProcessTree(std::shared_ptr<ProcessTreeRepresentable> item)
    : m_representedObject(std::move(item)) {}

std::unique_ptr<ProcessTree> ProcessTree::build(
    const std::vector<std::shared_ptr<ProcessTreeRepresentable>>& items) {
  std::unique_ptr<ProcessTree> root(new ProcessTree(nullptr));
  // One node per process id, the last item of an id winning; nodes keep the order of the items.
  std::unordered_map<int64_t, size_t> byPid;
  byPid.reserve(items.size());
  std::vector<std::shared_ptr<ProcessTreeRepresentable>> kept;
  kept.reserve(items.size());
  for (const auto& item : items) {
    if (!item) {
      continue;
    }
    // kept.size() is the slot a new id will take; for a known id try_emplace leaves the stored
    // slot alone. Pids 7, 9, 7 end as the third item in slot 0 and pid 9 in slot 1.
    const auto [found, added] = byPid.try_emplace(item->pid(), kept.size());
    if (added) {
      kept.push_back(item);
    } else {
      kept[found->second] = item;
    }
  }

  constexpr size_t kNone = static_cast<size_t>(-1);
  const size_t count = kept.size();
  std::vector<size_t> parent(count, kNone);
  for (size_t index = 0; index < count; ++index) {
    const auto& item = kept[index];
    // Keeps such an item at the top even if its parent id is in the map: pid -1 with ppid 0 would
    // otherwise hang under pid 0.
    if (item->pid() <= 0 && item->ppid() <= 0) {
      continue;
    }
    if (const auto found = byPid.find(item->ppid()); found != byPid.end()) {
      parent[index] = found->second;
    }
  }

  // A chain of parents that comes back to itself would hold its nodes away from the top: cut it
  // where it closes, each of its processes at the top.
  enum : uint8_t { kUnseen, kOnPath, kDone };
  // kOnPath marks the current walk and kDone an earlier one, which is how a cycle is told from a
  // chain that merely joins known nodes.
  std::vector<uint8_t> state(count, kUnseen);
  std::vector<size_t> path;
  for (size_t start = 0; start < count; ++start) {
    if (state[start] != kUnseen) {
      continue;
    }
    path.clear();
    size_t at = start;
    while (at != kNone && state[at] == kUnseen) {
      state[at] = kOnPath;
      path.push_back(at);
      at = parent[at];
    }
    // For A with parent B, B with parent C and C with parent B, the walk stops at B again.
    // Stepping back cuts C and B, while A stays under B.
    if (at != kNone && state[at] == kOnPath) {
      for (auto step = path.rbegin(); step != path.rend(); ++step) {
        const size_t member = *step;
        parent[member] = kNone;
        if (member == at) {
          break;
        }
      }
    }
    for (const size_t member : path) {
      state[member] = kDone;
    }
  }

  // All nodes are made before any is linked, because a parent may come later in the list than its
  // child. Slots in m_nodes match those in kept and parent.
  root->m_nodes.reserve(count);
  for (size_t index = 0; index < count; ++index) {
    root->m_nodes.emplace_back(new ProcessTree(kept[index]));
  }
  for (size_t index = 0; index < count; ++index) {
    ProcessTree* node = root->m_nodes[index].get();
    if (parent[index] == kNone) {
      root->m_children.push_back(node);
    } else {
      root->m_nodes[parent[index]]->m_children.push_back(node);
    }
  }
  if (root->m_children.empty()) {
    Logger::logError("Internal error. ProcessTree creation failed. No top level processes found.");
    return nullptr;
  }
  return root;
}

bool ProcessTree::canRollUpChildren() const {
  if (!m_representedObject) {
    return false;
  }
  const int64_t pid = m_representedObject->pid();
  // Without this exemption everything started by pid 1 would be folded into that single entry.
  return !((pid == 0 || pid == 1) && m_representedObject->ppid() == 0);
}

void ProcessTree::rollUp() {
  // Breadth first puts every node after its parent, so the reverse order takes children before
  // their parents without recursion.
  std::vector<ProcessTree*> order{this};
  // Goes by index because push_back may reallocate the vector and invalidate iterators.
  for (size_t next = 0; next < order.size(); ++next) {
    for (ProcessTree* child : order[next]->m_children) {
      order.push_back(child);
    }
  }
  std::vector<std::shared_ptr<ProcessTreeRepresentable>> items;
  for (auto node = order.rbegin(); node != order.rend(); ++node) {
    ProcessTree& tree = **node;
    if (!tree.canRollUpChildren()) {
      continue;
    }
    items.clear();
    for (const ProcessTree* child : tree.m_children) {
      items.push_back(child->m_representedObject);
    }
    tree.m_representedObject->rollUp(items);
    // Drops only the links; the root still owns the nodes. A second rollUp therefore passes an
    // empty list here and does not add the same usage twice.
    tree.m_children.clear();
  }
}

std::vector<const ProcessTree*> ProcessTree::flatten() const {
  std::vector<const ProcessTree*> listed;
  std::deque<const ProcessTree*> queue{this};
  while (!queue.empty()) {
    const ProcessTree* node = queue.front();
    queue.pop_front();
    if (node->m_representedObject && node->m_representedObject->pid() != -1) {
      listed.push_back(node);
    }
    queue.insert(queue.end(), node->m_children.begin(), node->m_children.end());
  }
  return listed;
}

}  // namespace Pelmora

// The workload's role names, the same on every platform.
#include "host_platform.h"

namespace zelkhost {

// Ties each Role to its command-line word and its display name, and turns the word back into a
// Role. ParseRole compares against RoleName, so the two directions cannot disagree; a new role has
// to be added to both switches and to ParseRole's list.
const char* RoleName(Role role) {
  switch (role) {
    case Role::kBurn: return "burn";
    case Role::kPinned: return "pinned";
    case Role::kSleep: return "sleep";
    case Role::kTree: return "tree";
    case Role::kGrandchild: return "grandchild";
    case Role::kWriter: return "writer";
  }
  return "?";
}

const char* ChildName(Role role) {
  switch (role) {
    case Role::kBurn: return "zelk-burn";
    case Role::kPinned: return "zelk-pinned";
    case Role::kSleep: return "zelk-sleep";
    case Role::kTree: return "zelk-tree";
    case Role::kGrandchild: return "zelk-grandchild";
    case Role::kWriter: return "zelk-writer";
  }
  return "zelk-child";
}

Child StartedChild(Role role, uint32_t pid, uint32_t reported) {
  Child child;
  child.role = role;
  child.pid = pid;
  // Just a tree child reports a PID; for other roles 0 tells EndAllChildren there is no grandchild
  // to end.
  child.grandchild_pid = role == Role::kTree ? reported : 0;
  child.name = ChildName(role);
  return child;
}

bool ParseRole(const std::string& text, Role& role) {
  for (Role r : {Role::kBurn, Role::kPinned, Role::kSleep, Role::kTree, Role::kGrandchild, Role::kWriter}) {
    if (text == RoleName(r)) {
      role = r;
      return true;
    }
  }
  return false;
}

}  // namespace zelkhost

#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"

namespace quorvin::bluez {

// How the bridges of one user (one per browser or browser profile) share the links to their
// phones. bluetoothd keeps one link per phone for every client: the Disconnect of any of them
// ends it for all, and bluetoothd forgets who asked for a Connect as soon as it has answered. So
// each bridge holds a share of every link it uses: a file per link in a folder of the user's,
// locked shared (flock) while the bridge uses the link. The kernel lets go of a lock when its
// holder dies, so a share never outlives its bridge, whatever ends it.
//
// Beside the locks, the file records whether a bridge brought the current link up. That record
// is only as good as someone's watch over the link: a bridge that finds no other share when it
// takes its own cannot tell what happened to the link while nobody held one (it may have dropped
// and been brought up again by another application), so it starts the record afresh; and every
// holder clears it when it sees the link go down. The record can therefore say "a bridge brought
// it up" of a link another application brought up only through a race of two connects, and the
// races this leaves err the other way: a record lost, a link left up.
//
// Files are 0600 in a 0700 folder, both the user's own; a folder or file that is not (another
// user's, a symbolic link) is refused rather than used. The last bridge to let go removes the
// file; one that dies leaves it behind, with nothing a later bridge reads without a watch.
//
// Plain file operations on a local file system, none of which waits but for another bridge's
// few system calls under its exclusive lock. Not thread-safe: each object belongs to one thread.
class LinkShare {
 public:
  // What letting go found.
  struct LetGo {
    bool last = false;                    // no other bridge uses the link any more
    bool brought_up_by_a_bridge = false;  // when last: the record says a bridge brought it up
  };

  LinkShare(LinkShare&& other) noexcept;
  LinkShare& operator=(LinkShare&& other) noexcept;
  LinkShare(const LinkShare&) = delete;
  LinkShare& operator=(const LinkShare&) = delete;
  // Gives the share up without a word, as a bridge that dies does: the lock goes, the file and
  // its record stay for the others.
  ~LinkShare();

  // Whether another bridge held a share when this one was taken.
  bool others_held_it() const { return others_held_it_; }

  // This bridge is about to ask for the link: from now on the record says a bridge brings it
  // up, even should this bridge die before bluetoothd has answered. Until brought_up() or
  // not_brought_up(), the record as it was is kept here.
  void bringing_up();
  // The link came up as asked.
  void brought_up();
  // The request did not bring it up (refused, or the link was up already): the record says again
  // what it said before bringing_up(), so that another bridge's claim stands.
  void not_brought_up();
  // The link went down: whatever brought it up is past.
  void link_down();

  // Gives the share up. When no other bridge holds one, the file goes, and what its record said
  // comes back.
  LetGo let_go() &&;

 private:
  friend class LinkShares;
  LinkShare(int folder, std::string name, int fd, bool others_held_it);
  bool record(bool brought_up);
  bool recorded() const;

  int folder_ = -1;  // not owned
  std::string name_;
  int fd_ = -1;
  bool others_held_it_ = false;
  bool record_before_ = false;
};

// The folder of the shares: `$XDG_RUNTIME_DIR/quorvin-ble-bridge`, or any other in tests.
class LinkShares {
 public:
  // Creates the folder (0700) when it does not exist; refuses one that is not a directory owned
  // by this user, and narrows a looser mode of the user's own to 0700. The folder it lies in must
  // exist already.
  static Expected<LinkShares, std::string> open(const std::string& folder);

  LinkShares(LinkShares&& other) noexcept;
  LinkShares& operator=(LinkShares&& other) noexcept;
  LinkShares(const LinkShares&) = delete;
  LinkShares& operator=(const LinkShares&) = delete;
  ~LinkShares();

  // Takes a share of the link `name` (letters, digits, '_', '-' and '.', not first): the file is
  // created when no bridge holds one, and its record started afresh when no other bridge holds a
  // share (see LinkShare). Fails on a file that is not this user's regular file.
  Expected<LinkShare, std::string> take(std::string_view name) const;

 private:
  explicit LinkShares(int folder) : folder_(folder) {}
  int folder_ = -1;
};

// The folder of this user's shares from the environment: `$XDG_RUNTIME_DIR/quorvin-ble-bridge`,
// or empty without an absolute XDG_RUNTIME_DIR (the bridge then shares nothing).
std::string link_shares_folder_from_environment();

}  // namespace quorvin::bluez

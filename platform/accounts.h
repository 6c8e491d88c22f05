// The system's account database (passwd and group, through the name
// service), as far as the system asks it who a group lets in and where an
// account's home folder is. Stands in for the platform's directory service.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

// Entries of the account database: accounts with their primary group, and
// groups with their name and the names of the accounts they list as members.
// A test gives a table of its own where the system's would be read.
struct OsiAccounts {
    struct User {
        uid_t uid = 0;
        gid_t group = 0; // the account's primary group
        std::string name;
    };
    struct Group {
        gid_t gid = 0;
        std::string name;
        std::vector<std::string> members; // account names, as the group lists them
    };
    std::vector<User> users;
    std::vector<Group> groups;
    // False when the database could not be read to its end, or its sources
    // cannot be walked through whole: who else is in a group is then not
    // known.
    bool complete = true;
};

// The entries that say whether group is of the given users alone: the
// group's entries (by one lookup, and every other entry of that number, as a
// second group made with groupadd -o is), the accounts of each name they
// list, the accounts that have it as their primary group (as useradd -g
// makes one) and the accounts of users (those the database has). The walks
// through every account and group are made only where each source the name
// service reads for accounts and groups lists them all: its files; compat
// where the source it reads for the old notation's entries is the files (or
// the NIS maps the library reads by default); systemd's own users, where
// each of its records is listed (a record by name is the very file of one by
// number) and each of its services lists what counts. Where one may not (a
// directory server that hides its list, or lists only what it has at hand),
// complete is false: who else has the group is not known. The sources are
// read from /etc/nsswitch.conf as the C library reads them. An answer is
// kept, and told again without a walk, while /etc/passwd, /etc/group,
// /etc/nsswitch.conf, the folders of systemd's records and each record in
// them, and the folder of its services stay as they were when it was read
// (the same files, sizes and times); one that could not be read to its end,
// or read while a service of systemd's answers with no file to watch (the
// home manager), is read again each time.
OsiAccounts OsiAccountsOfGroup(gid_t group, const std::vector<uid_t>& users);

// The home folder of the account named name; false when there is no such
// account (or the database cannot be read).
bool OsiHomeOfAccount(const std::string& name, std::string& home);

// The hub-mode session (serverSession, OpenServerSession).  This file is
// being written by the engineer "hubmode"; see tests/dataplane/server.
#pragma once

#pragma once

// A connection whose socket no program holds for a while, for the tests of a late owner: the python
// script's `send RECEIVER GO` connects without waiting, hands the socket over a Unix socket to RECEIVER
// (started with it, a program that runs python scripts) and closes its own descriptor; the receiver
// takes the socket only once the file GO is there, waits for its connection to be made or refused, and
// runs `received` (lines indented by four spaces, with the socket as `s`, blocking with a 60 s timeout).

#include <string>

namespace muvelo::platform::capture {

inline std::string handedSocketScript(const std::string& address, int port, const std::string& received) {
    return "import os, select, socket, sys, time\n"
           "if sys.argv[1] == 'send':\n"
           "    receiver, go = sys.argv[2], sys.argv[3]\n"
           "    a, b = socket.socketpair()\n"
           "    os.set_inheritable(b.fileno(), True)\n"
           "    pid = os.fork()\n"
           "    if pid == 0:\n"
           "        os.execv(receiver, [receiver, sys.argv[0], 'receive', str(b.fileno()), go])\n"
           "    b.close()\n"
           "    s = socket.socket()\n"
           "    s.setblocking(False)\n"
           "    s.connect_ex(('" + address + "', " + std::to_string(port) + "))\n"
           "    socket.send_fds(a, [b'x'], [s.fileno()])\n"
           "    s.close()\n"
           "    os.waitpid(pid, 0)\n"
           "else:\n"
           "    unix, go = socket.socket(fileno=int(sys.argv[2])), sys.argv[3]\n"
           "    begun = time.monotonic()\n"
           "    while not os.path.exists(go) and time.monotonic() - begun < 120:\n"
           "        time.sleep(0.01)\n"
           "    _, fds, _, _ = socket.recv_fds(unix, 1, 1)\n"
           "    s = socket.socket(fileno=fds[0])\n"
           "    select.select([], [s], [], 60)\n"
           "    s.setblocking(True)\n"
           "    s.settimeout(60)\n" +
           received;
}

} // namespace muvelo::platform::capture

"""A slow, deep link for the viewer's tests: a network namespace of the
test's own, joined to the test's namespace by a veth pair whose two ends
each send through tc's token bucket (tbf: a rate and a queue of so many
seconds; this kernel has no netem), so that both directions are shaped.
The host runs inside the namespace (nsenter) and listens on its end's
address; the viewer connects to it from outside, so everything between
them crosses the link. Nothing else goes over it: the addresses are the
two ends' own.

The namespace is held by a process that ends when its standard input
closes (with the test's process, at the latest); the link goes with it.
close() ends it; a test calls it from its clean-up, so that it goes also
when the test fails. Needs the privilege to make namespaces (CI runs as
root), iproute2's ip and tc and util-linux's nsenter and unshare: without
them realservers.missing() skips, or fails under scripts/test."""

import ipaddress
import json
import os
import random
import shutil
import subprocess
import time

import realservers


def _run(arguments):
    done = subprocess.run(arguments, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise OSError("%s: %s" % (" ".join(arguments), (done.stderr or done.stdout).strip()))
    return done.stdout


def _used_networks():
    used = []
    for entry in json.loads(_run(["ip", "-j", "-4", "addr"]) or "[]"):
        for address in entry.get("addr_info", []):
            used.append(ipaddress.ip_network("%s/%d" % (address["local"], address["prefixlen"]), strict=False))
    for route in json.loads(_run(["ip", "-j", "-4", "route"]) or "[]"):
        destination = route.get("dst", "")
        if destination and destination != "default":
            used.append(ipaddress.ip_network(destination if "/" in destination else destination + "/32",
                                             strict=False))
    return used


class ShapedLink:
    """A link of `kbit` kilobits a second each way whose queue holds
    `queue_seconds` of it (what a mobile or shared link does)."""

    INNER = "zu0"

    def __init__(self, kbit, queue_seconds):
        for tool in ("ip", "tc", "nsenter", "unshare"):
            if not shutil.which(tool):
                realservers.missing("no %s for a shaped link" % tool)
        self.kbit = kbit
        self.queue_seconds = queue_seconds
        self.holder = None
        self.outer = "zuf%06x" % random.getrandbits(24)
        try:
            self.holder = subprocess.Popen(["unshare", "--net", "--", "cat"], stdin=subprocess.PIPE,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError as error:
            realservers.missing("cannot make a network namespace: %s" % error)
        try:
            self._make()
        except OSError as error:
            reason = self.holder.stderr.read1().decode(errors="replace") if self.holder.poll() is not None else ""
            self.close()
            realservers.missing("cannot make a shaped link (%s%s)" % (error, (": " + reason) if reason else ""))

    def _inside(self, *arguments):
        return _run(["nsenter", "-t", str(self.holder.pid), "-n", "--", *arguments])

    def _make(self):
        # The holder has made its namespace once its own differs from ours.
        ours = os.readlink("/proc/self/ns/net")
        for _ in range(500):
            if self.holder.poll() is not None:
                raise OSError("the namespace's holder ended")
            try:
                if os.readlink("/proc/%d/ns/net" % self.holder.pid) != ours:
                    break
            except OSError:
                pass
            time.sleep(0.01)
        else:
            raise OSError("the namespace's holder made no namespace")
        used = _used_networks()
        for _ in range(100):
            network = ipaddress.ip_network("10.%d.%d.%d/30" % (random.randint(64, 250), random.randint(0, 255),
                                                              random.randrange(0, 256, 4)))
            if not any(network.overlaps(other) for other in used):
                break
        else:
            raise OSError("no free network for the link")
        hosts = list(network.hosts())
        self.outer_address, self.inner_address = str(hosts[0]), str(hosts[1])
        _run(["ip", "link", "add", self.outer, "type", "veth", "peer", "name", self.INNER,
              "netns", str(self.holder.pid)])
        _run(["ip", "addr", "add", "%s/30" % self.outer_address, "dev", self.outer])
        _run(["ip", "link", "set", self.outer, "up"])
        self._inside("ip", "link", "set", "lo", "up")
        self._inside("ip", "addr", "add", "%s/30" % self.inner_address, "dev", self.INNER)
        self._inside("ip", "link", "set", self.INNER, "up")
        # The bucket holds a few full packets, so that the rate is the
        # link's and not its bursts'; the queue is `queue_seconds` of it.
        shape = ["tbf", "rate", "%dkbit" % self.kbit, "burst", "4500", "latency", "%dms" % int(self.queue_seconds * 1000)]
        _run(["tc", "qdisc", "add", "dev", self.outer, "root", *shape])
        self._inside("tc", "qdisc", "add", "dev", self.INNER, "root", *shape)

    def prefix(self):
        """The command that runs a program inside the namespace."""
        return ["nsenter", "-t", str(self.holder.pid), "-n", "--"]

    def command(self, program, *arguments):
        """`program` run inside the namespace."""
        return [*self.prefix(), program, *arguments]

    def close(self):
        if self.holder is None:
            return
        holder, self.holder = self.holder, None
        try:
            holder.stdin.close()
        except OSError:
            pass
        try:
            holder.wait(timeout=10)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()
        holder.stderr.close()
        # The pair goes with its namespace; said once more in case a
        # program of the test still holds the namespace.
        subprocess.run(["ip", "link", "del", self.outer], stdin=subprocess.DEVNULL, capture_output=True)

"""The host's update check as a person meets it, out of process: started
with "--appcast" naming a feed on loopback (Python's http.server), the host
asks for it about 5 s after start with its identifying query (read here with
urllib.parse), shows the short announcement of the newer build in its plain
output, and keeps the build the person skips in its store.
"""

import json
import os
import sys
import tempfile
import threading
import time
import unittest

from test_host import APP_NAME, BUILD, IDENTIFIER, SHORT_VERSION, Home, Host, free_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
import appcast_server  # noqa: E402

# Seconds between 1970 and 2001, the updater's epoch.
EPOCH_2001 = 978307200

FEED = """<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="https://updates.zu.invalid/xml-namespaces/appcast">
 <channel>
  <title>{name}</title>
  <item>
   <title>Version 9.9</title>
   <enclosure url="https://dl.zu.invalid/Zu-9.9.zip" length="1234" sparkle:version="{build}"
              sparkle:shortVersionString="9.9" type="application/octet-stream"/>
  </item>
 </channel>
</rss>
"""


class FeedServer:
    """The feed server in a thread of this process, on a free port."""

    def __init__(self, test, folder):
        self.log = os.path.join(folder, "requests.jsonl")
        self.files = os.path.join(folder, "files")
        os.makedirs(self.files)
        self.server = appcast_server.make_server(0, self.files, self.log)
        self.port = self.server.server_address[1]
        thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        thread.start()
        test.addCleanup(self.server.server_close)
        test.addCleanup(self.server.shutdown)

    def put(self, name, text):
        with open(os.path.join(self.files, name), "w", encoding="utf-8") as handle:
            handle.write(text)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as handle:
            return [json.loads(line) for line in handle]


class UpdaterTest(unittest.TestCase):
    def test_a_newer_build_is_announced_after_5_s_and_can_be_skipped(self):
        home = Home(self)
        # A gateway nobody listens on: refused at once, no name to resolve.
        home.prefs_set("kQVAgentSettingGSURL1New", "http://127.0.0.1:%d/" % free_port())
        folder = tempfile.TemporaryDirectory(prefix="zu-appcast-")
        self.addCleanup(folder.cleanup)
        feeds = FeedServer(self, folder.name)
        newer = int(BUILD) + 4
        feeds.put("feed.xml", FEED.format(name=APP_NAME, build=newer))

        started = time.time()
        host = Host(self, home, "--appcast=http://127.0.0.1:%d/feed.xml" % feeds.port)
        announced = host.line(r"^\[ui\] UpdaterSimpleInfo \| (.*)$", seconds=40)
        self.assertEqual(announced.group(1),
                         "A new version of %s is available: 9.9 (%d). The current version is: %s (%s). "
                         "| [Download] | [Skip this version]" % (APP_NAME, newer, SHORT_VERSION, BUILD))

        requests = feeds.requests()
        self.assertEqual([request["path"] for request in requests], ["/feed.xml"])
        request = requests[0]
        self.assertGreaterEqual(request["time"] - started, 4.5, "the first check waits 5 s")
        query = request["query"]
        self.assertEqual(sorted(query), ["a", "bt", "ca", "si", "ts", "uid"])
        self.assertTrue(all(len(values) == 1 for values in query.values()), query)
        self.assertEqual(query["a"], ["%s:%s:%s" % (IDENTIFIER, SHORT_VERSION, BUILD)])
        self.assertEqual(query["bt"], ["64"])
        self.assertIn(query["ca"][0], ("x86", "x86_64", "ARM", "ARM64", "Unknown"))
        # The virtual Mac's system, as the application's system tag.
        self.assertEqual(query["si"], ["OSX_12.6.1"])
        self.assertRegex(query["uid"][0], r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
        self.assertLess(abs(int(query["ts"][0]) - (request["time"] - EPOCH_2001)), 60)

        host.send("click UpdaterSimpleInfo m_skipButton")
        host.line(r"^\[ui\] UpdaterSimpleInfo closed$")
        for _ in range(100):
            if home.stored().get("skippedUpdateVersion") == newer:
                break
            time.sleep(0.05)
        self.assertEqual(home.stored().get("skippedUpdateVersion"), newer)
        self.assertIn("action: skip.", home.log_text())

        host.send("quit")
        self.assertEqual(host.finish(), 0)


if __name__ == "__main__":
    unittest.main()

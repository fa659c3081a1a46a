"""Crash reports from a program that crashes on purpose, received by a
Python HTTP server and read with Python's email parser.

Each crash must end the process with status 1 after the report was posted
as a multipart form with one "report" part; the report is read line by line
against the format the reports share (crashpeer.Report).
"""

import os
import platform
import signal
import time
import unittest

import crashpeer


def os_name():
    try:
        release = platform.freedesktop_os_release()
    except OSError:
        return None
    return release.get("PRETTY_NAME") or release.get("NAME")


class CrashReportTest(unittest.TestCase):
    def setUp(self):
        self.server = crashpeer.ReportServer()

    def tearDown(self):
        self.server.close()

    def crash(self, kind):
        """Crashes the program as `kind`; answers its report, as received."""
        started = time.time()
        result = crashpeer.run(kind, self.server.url)
        self.stderr = result.stderr.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 1, self.stderr)
        self.assertEqual(len(self.server.received), 1, self.stderr)
        received = self.server.received[0]
        self.assertEqual(received.path, crashpeer.PATH)
        self.assertEqual(received.headers["Content-Type"], "multipart/form-data; boundary=" + crashpeer.BOUNDARY)
        self.assertEqual(int(received.headers["Content-Length"]), len(received.body))
        form = received.form()
        self.assertEqual([part[:3] for part in form], [("report", "text/plain", "utf-8")])
        text = form[0][3]
        # The delegate was given the same text before it was sent.
        self.assertEqual(result.stdout.decode("utf-8"), text)
        self.assertIn("[CrashHandler] sending report to %s." % self.server.url, self.stderr)
        self.assertIn("[CrashHandler] server response: received.", self.stderr)
        report = crashpeer.Report(text)
        self.check_process_block(report, started)
        return report

    def check_process_block(self, report, started):
        self.assertEqual(report.name, os.path.basename(crashpeer.PROGRAM)[:15])
        self.assertEqual(report.path, os.path.realpath(crashpeer.PROGRAM))
        self.assertEqual(report.identifier, "org.zu.host")
        self.assertRegex(report.version, r"^\S+ \(\S+\)$")
        self.assertEqual(report.parent_pid, os.getpid())
        with open("/proc/self/comm") as comm:
            self.assertEqual(report.parent_name, comm.read().strip())
        # The report's date is local time, here UTC.
        self.assertIsNotNone(report.date)
        stamp = time.mktime(time.strptime(report.date, "%Y-%m-%d %H:%M:%S +0000")) - time.timezone
        self.assertLessEqual(abs(stamp - started), 60)
        if os_name():
            self.assertEqual(report.os_name, os_name())
        self.assertEqual(report.image[2], report.path)
        self.assertLess(report.image[0], report.image[1])

    def in_program(self, report, address):
        return report.image[0] <= address <= report.image[1]

    def test_fault_in_a_worker_thread(self):
        report = self.crash("segv-worker")
        self.assertIn("[CrashHandler] catched fatal signal: 11.", self.stderr)
        self.assertIn("[CrashHandler] signal 11, generating report.", self.stderr)
        self.assertIsNone(report.exception)
        self.assertEqual((report.signal, report.code, report.fault_address), ("SIGSEGV", "SEGV_MAPERR", 16))
        self.assertEqual(len(report.threads), 2, report.text)
        main, worker = report.threads
        # /proc lists the main thread first; its id is the process's.
        self.assertEqual((main.index, main.tid, main.crashed), (0, report.pid, False))
        self.assertEqual((worker.index, worker.crashed), (1, True))
        self.assertNotEqual(worker.tid, report.pid)
        # The worker's first frame is the faulting function, at the
        # instruction pointer of the registers block.
        index, address, symbol, offset = worker.frames[0]
        self.assertEqual((index, symbol), (0, "ZuCrashTestCrashInWorker"))
        self.assertEqual(address, report.registers["rip"])
        self.assertTrue(self.in_program(report, address))
        # The main thread answered from the loop it waits in, called by main.
        self.assertEqual(main.symbols()[:2], ["ZuCrashTestWaitForWorker", "main"], report.text)
        self.assertEqual([frame[0] for frame in main.frames], list(range(len(main.frames))))

    def test_abort(self):
        report = self.crash("abort")
        self.assertIn("[CrashHandler] catched fatal signal: 6.", self.stderr)
        # raise() sends the signal with SI_TKILL, a code without a name.
        self.assertEqual((report.signal, report.code, report.fault_address), ("SIGABRT", "#-6", 0))
        self.assertEqual([(t.index, t.tid, t.crashed) for t in report.threads], [(0, report.pid, True)])

    def test_uncaught_exception(self):
        report = self.crash("exception")
        self.assertRegex(self.stderr,
                         r"\[CrashHandler\] exception: std::runtime_error, the test's reason, \(\n(    \d+,?\n)+\)")
        self.assertEqual(report.exception, ("std::runtime_error", "the test's reason"))
        self.assertEqual((report.signal, report.code), ("SIGTRAP", "#-6"))
        self.assertIn("[CrashHandler] catched fatal signal: 5.", self.stderr)

    def test_frame_chain_pointing_downwards(self):
        report = self.crash("bad-frame")
        crashed = report.crashed()
        self.assertEqual([frame[2] for frame in crashed.frames], ["ZuCrashTestBadFrame"])
        self.assertEqual(crashed.errors, ["bad frame"])

    def test_signals_and_their_codes(self):
        cases = [
            # kind, signal, code, number, faulting function
            ("fpe", "SIGFPE", "FPE_INTDIV", 8, "ZuCrashTestDivide"),
            ("ill", "SIGILL", "ILL_ILLOPN", 4, "ZuCrashTestIllegal"),
            ("bus", "SIGBUS", "BUS_ADRERR", 7, "ZuCrashTestBusError"),
            # int3 is reported by the kernel with SI_KERNEL.
            ("trap", "SIGTRAP", "#128", 5, "ZuCrashTestBreakpoint"),
        ]
        for kind, name, code, number, function in cases:
            with self.subTest(kind):
                self.server.received.clear()
                report = self.crash(kind)
                self.assertEqual((report.signal, report.code), (name, code))
                self.assertIn("[CrashHandler] catched fatal signal: %d." % number, self.stderr)
                crashed = report.crashed()
                self.assertEqual(crashed.frames[0][2], function, report.text)
                self.assertEqual(crashed.frames[0][1], report.registers["rip"])
                self.assertEqual(crashed.frames[1][2], "main", report.text)

    def test_thread_that_does_not_answer(self):
        # A thread that blocks every signal cannot be asked for its
        # backtrace: the report says so after the bounded wait.
        report = self.crash("deaf-thread")
        self.assertEqual(report.thread_errors, 1, report.text)
        self.assertEqual([(t.index, t.crashed) for t in report.threads], [(0, True)])
        self.assertEqual(report.crashed().frames[0][2], "ZuCrashTestWriteFault")

    def test_fault_while_the_report_is_written_ends_the_process(self):
        # The handler reset the signals first: the second fault takes the
        # default action and nothing is sent.
        result = crashpeer.run("second-fault", self.server.url)
        stderr = result.stderr.decode("utf-8", "replace")
        self.assertEqual(result.returncode, -signal.SIGSEGV, stderr)
        self.assertEqual(stderr.count("[CrashHandler] catched fatal signal"), 1, stderr)
        self.assertEqual(self.server.received, [])

    def test_without_an_address_nothing_is_sent(self):
        result = crashpeer.run("segv-main", "-")
        stderr = result.stderr.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 1, stderr)
        self.assertNotIn("sending report", stderr)
        report = crashpeer.Report(result.stdout.decode("utf-8"))
        self.assertEqual(report.crashed().symbols()[:2], ["ZuCrashTestWriteFault", "main"])

    def test_refused_upload_still_ends_the_process(self):
        result = crashpeer.run("segv-main", "http://127.0.0.1:%d/misc/epic-fail" % crashpeer.free_port())
        stderr = result.stderr.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 1, stderr)
        self.assertIn("[CrashHandler] server response: (null).", stderr)


class CrashUploadTest(unittest.TestCase):
    """The upload process on its own, fed through its standard input."""

    def setUp(self):
        self.server = crashpeer.ReportServer()

    def tearDown(self):
        self.server.close()

    def upload(self, data):
        result = crashpeer.run("--crash-upload", self.server.url, stdin=data)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(self.server.received), 1)
        return self.server.received[0]

    def test_text_that_is_not_utf8_is_repaired(self):
        received = self.upload(b"caf\xc3\xa9 \xff\xc3 \xed\xa0\x80 end\n")
        self.assertEqual(received.form(), [("report", "text/plain", "utf-8", "caf\u00e9 \ufffd\ufffd \ufffd\ufffd\ufffd end\n")])

    def test_empty_report_is_an_empty_form(self):
        received = self.upload(b"")
        self.assertEqual(received.body, b"--0xKhTmLbOuNdArY--\r\n")

    def test_usage(self):
        result = crashpeer.run("--crash-upload")
        self.assertEqual(result.returncode, 2)
        self.assertEqual(self.server.received, [])


if __name__ == "__main__":
    unittest.main()

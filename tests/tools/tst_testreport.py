#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""tools/lib/testreport.py and tools/test-summary on the reports of a real run: CTest runs
the fixture program (reportfixture.cpp) once for each outcome, a pass, a failed row, a skip
of the whole program, a crash, and writes its JUnit report; each run writes its Qt Test
report (Qt 5's XML or Qt 6's JUnit XML) beside it, as the build's tests do.

  tst_testreport.py FIXTURE FORMAT       FORMAT: xml (Qt 5) or junitxml (Qt 6)"""

import os
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools")
sys.path.insert(0, os.path.join(TOOLS, "lib"))
import testreport  # noqa: E402

FIXTURE, FORMAT = sys.argv[1], sys.argv[2]
RUNS = {  # CTest's name: the fixture's functions
    "passes": ["passes", "slow"],
    "fails": ["passes", "rows"],
    "skips": ["skipsWhole"],
    "crashes": ["passes", "crashes"],
    "killed": ["passes", "killed"],
}


class Reports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tst_testreport-", dir=os.path.dirname(os.path.abspath(FIXTURE)))
        reports = os.path.join(cls.folder, testreport.REPORTS_FOLDER)
        os.makedirs(reports)
        with open(os.path.join(cls.folder, "CTestTestfile.cmake"), "w") as f:
            for name, functions in RUNS.items():
                args = " ".join(f'"{a}"' for a in ["-o", f"{reports}/{name}.xml,{FORMAT}", "-o", "-,txt", *functions])
                f.write(f'add_test({name} "{FIXTURE}" {args})\n')
            f.write("set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)\n")
        cls.junit = os.path.join(cls.folder, "report.xml")
        cls.ctest = subprocess.run(["ctest", "--test-dir", cls.folder, "--output-junit", cls.junit],
                                   capture_output=True, text=True)
        cls.programs = {p.name: p for p in testreport.read_junit(cls.junit)}
        cls.timings = testreport.attach_qtest_reports(list(cls.programs.values()), reports)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.folder])

    def test_statuses(self):
        self.assertNotEqual(self.ctest.returncode, 0, self.ctest.stdout)
        self.assertEqual({n: p.status for n, p in self.programs.items()},
                         {"passes": "passed", "fails": "failed", "skips": "skipped", "crashes": "failed",
                          "killed": "failed"})

    def test_skip_gives_its_reason(self):
        self.assertEqual(self.programs["skips"].reason, "the fixture has no bus")

    def test_failure_names_its_row(self):
        reason = self.programs["fails"].reason
        self.assertIn("rows(two)", reason)
        self.assertNotIn("rows(one)", reason)

    def test_crash_without_a_whole_report(self):
        reason = self.programs["crashes"].reason
        # Qt Test's handler of the signal closes the report with its word of the crash;
        # where it cannot, the report ends in that function, or is missing.
        self.assertTrue(reason.startswith("crashed in crashes") or reason.startswith("no report of its own"), reason)
        self.assertNotIn("passes", reason)

    def test_killed_without_a_report(self):
        reason = self.programs["killed"].reason
        if FORMAT == "xml":
            # Qt 5 writes its report as it goes: it ends in the function that was killed.
            self.assertEqual(reason, "crashed in killed: its report ends there")
        else:
            # Qt 6 writes its JUnit report at the end: there is none.
            self.assertTrue(reason.startswith("no report of its own"), reason)

    def test_times(self):
        of_passes = [t for t in self.timings if t.program == "passes"]
        slowest = testreport.slowest_timings(of_passes, 1)[0]
        self.assertEqual(slowest.function, "slow")
        self.assertGreaterEqual(slowest.seconds, 0.025)
        if FORMAT == "junitxml":
            rows = {t.row for t in self.timings if t.program == "fails" and t.function == "rows"}
            self.assertEqual(rows, {"one", "two"})
        self.assertEqual(len(testreport.slowest_programs(list(self.programs.values()), 2)), 2)

    def test_summary(self):
        count = testreport.summarize(list(self.programs.values()), "Fixture", "report.xml", want=5)
        self.assertEqual((count.passed, count.failed, count.skipped), (1, 3, 1))
        self.assertEqual(count.lines[-2], "Fixture: 1 of 5 tests passed (report.xml)")
        self.assertEqual(count.lines[-1], "Fixture: 5 tests must run and pass here, 1 did")

    def test_summary_command(self):
        command = [sys.executable, os.path.join(TOOLS, "test-summary"), self.junit, "--label", "Fixture"]
        plain = subprocess.run(command + ["--slowest", "2"], capture_output=True, text=True)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        self.assertIn("test-summary: Fixture: SKIPPED skips: the fixture has no bus\n", plain.stdout)
        self.assertIn("test-summary: Fixture: FAILED fails: rows(two)", plain.stdout)
        self.assertIn("test-summary: Fixture: 1 of 5 tests passed (report.xml)\n", plain.stdout)
        self.assertIn(" slow()", plain.stdout)
        every = subprocess.run(command + ["--all", "5"], capture_output=True, text=True)
        self.assertEqual(every.returncode, 1)
        self.assertIn("5 tests must run and pass here, 1 did", every.stderr)
        wrong = subprocess.run(command + ["--all", "four"], capture_output=True, text=True)
        self.assertEqual(wrong.returncode, 2)

    def test_durations(self):
        for seconds, text in [(0.04, "0.0 s"), (9.94, "9.9 s"), (9.96, "10 s"), (59.4, "59 s"), (59.6, "1 min 00 s"),
                              (119.6, "2 min 00 s"), (571.5, "9 min 32 s"), (3600, "60 min 00 s")]:
            with self.subTest(seconds=seconds):
                self.assertEqual(testreport.format_seconds(seconds), text)

    def test_no_report(self):
        missing = os.path.join(self.folder, "none.xml")
        with self.assertRaises(testreport.ReportError):
            testreport.read_junit(missing)
        cut = os.path.join(self.folder, "cut.xml")
        with open(self.junit) as f, open(cut, "w") as out:
            out.write(f.read()[:200])
        with self.assertRaises(testreport.ReportError):
            testreport.read_junit(cut)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)

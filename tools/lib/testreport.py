# SPDX-License-Identifier: MIT
"""The reports of a test run: CTest's JUnit report (one entry per test program, with its
time) and the Qt Test XML report each Qt Test program writes beside it (one entry per test
function, with its time, and per row where the framework's Qt Test times rows), read with
xml.etree alone."""

import os
import re
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field

# Where the build's Qt Test programs write their own reports (tests/CMakeLists.txt):
# BUILD/test-reports/TEST.xml, TEST being CTest's name of the test (host.tst_reading).
REPORTS_FOLDER = "test-reports"


@dataclass
class Program:
    """One test of a CTest run: a test program on one tier."""
    name: str
    status: str            # "passed", "failed" or "skipped"
    seconds: float
    reason: str = ""       # why it skipped or failed, in the program's words where it said
    output: str = ""


@dataclass
class Timing:
    """The time of one test function, or of one of its rows, of a Qt Test program."""
    program: str
    function: str
    row: str               # "" for the function as a whole
    seconds: float


@dataclass
class QtReport:
    """What a Qt Test program's XML report says."""
    complete: bool                                  # the report ends as a finished run's does
    timings: list = field(default_factory=list)     # of Timing
    failures: list = field(default_factory=list)    # "function(row): text"
    last_function: str = ""                         # the function it was in when it stopped
    fatal: str = ""                                 # Qt Test's word of a crash ("Received signal 11")


class ReportError(Exception):
    pass


def _skip_reason(output):
    for line in output.splitlines():
        index = line.find("SKIP: ")
        if index >= 0:
            return line[index + len("SKIP: "):].strip()
    return ""


def _failure_lines(output):
    """The failure lines of a program's text output: Qt Test's "FAIL!  : ..." and the
    "FAIL: ..." of a test that refuses to skip in the guest."""
    lines = []
    for line in output.splitlines():
        stripped = line.strip()
        if stripped.startswith("FAIL!  :"):
            lines.append(stripped[len("FAIL!  :"):].strip())
        elif stripped.startswith("FAIL: "):
            lines.append(stripped[len("FAIL: "):].strip())
    return lines


def read_junit(path):
    """The programs of a CTest JUnit report (ctest --output-junit), in the report's order.
    Raises ReportError when the file is missing or not such a report."""
    try:
        root = ET.parse(path).getroot()
    except FileNotFoundError:
        raise ReportError(f"{path}: no report (the run ended before CTest wrote it)") from None
    except ET.ParseError as error:
        raise ReportError(f"{path}: not a whole XML file ({error})") from None
    if root.tag != "testsuite":
        raise ReportError(f"{path}: not a JUnit report (its root is <{root.tag}>)")
    programs = []
    for case in root.iter("testcase"):
        output = "".join(case.findtext("system-out") or "")
        seconds = float(case.get("time") or 0)
        if case.find("failure") is not None or case.get("status") == "fail":
            lines = _failure_lines(output)
            programs.append(Program(case.get("name", "?"), "failed", seconds, "; ".join(lines[:3]), output))
        elif case.get("status") == "run":
            programs.append(Program(case.get("name", "?"), "passed", seconds, "", output))
        else:
            skipped = case.find("skipped")
            reason = _skip_reason(output) or (skipped.get("message", "") if skipped is not None else "")
            programs.append(Program(case.get("name", "?"), "skipped", seconds, reason, output))
    return programs


def _parse_partial(path):
    """The elements of an XML file that may end in the middle (a program that crashed
    while writing it): the root and whether the file was whole."""
    parser = ET.XMLPullParser(events=("start", "end"))
    root = None
    complete = False
    with open(path, "rb") as f:
        data = f.read()
    try:
        parser.feed(data)
        parser.close()
        complete = True
    except ET.ParseError:
        pass
    for event, element in parser.read_events():
        if root is None and event == "start":
            root = element
    return root, complete


def _split_case(name):
    """"function(row)" of Qt 6's JUnit report: the function and the row."""
    match = re.fullmatch(r"([^(]+)\((.*)\)", name)
    return (match.group(1), match.group(2)) if match else (name, "")


def read_qtest(path, program):
    """A Qt Test report: Qt 5's XML (-o FILE,xml: each function timed; written as the run
    goes, so a crash leaves it cut off after the function it was in) or Qt 6's JUnit XML
    (-o FILE,junitxml: each row timed; written at the end, so a crash leaves none). The time
    of each function or row, the failures, and whether the run came to its end. None when
    there is no report at all."""
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        return None
    root, whole = _parse_partial(path)
    report = QtReport(complete=False)
    if root is None:
        return report
    if root.tag == "testsuite":
        for case in root.iter("testcase"):
            function, row = _split_case(case.get("name", "?"))
            if not report.fatal:
                report.last_function = function
            report.timings.append(Timing(program, function, row, float(case.get("time") or 0)))
            for text in (case.findtext("system-err") or "", case.findtext("system-out") or ""):
                fatal = re.search(r"Received signal \d+", text)
                if fatal and not report.fatal:
                    report.fatal, report.last_function = fatal.group(0), function
            for failure in list(case.iter("failure")) + list(case.iter("error")):
                text = " ".join((failure.get("message") or "").split())
                where = case.get("name", "?")
                report.failures.append(f"{where}: {text}" if text else where)
        report.complete = whole
        return report
    if root.tag != "TestCase":
        return report
    for function in root.iter("TestFunction"):
        name = function.get("name", "?")
        if not report.fatal:
            report.last_function = name
        duration = function.find("Duration")
        if duration is not None:
            report.timings.append(Timing(program, name, "", float(duration.get("msecs", 0)) / 1000))
        for message in function.iter("Message"):
            if message.get("type") == "qfatal" and not report.fatal:
                report.fatal = (message.findtext("Description") or "").strip().splitlines()[0]
        for incident in function.iter("Incident"):
            tag = (incident.findtext("DataTag") or "").strip()
            if incident.get("type") in ("fail", "xpass"):
                text = " ".join((incident.findtext("Description") or "").split())
                where = f"{name}({tag})" if tag else name
                report.failures.append(f"{where}: {text}" if text else where)
    # A finished run ends with its total time.
    report.complete = whole and root.find("Duration") is not None
    return report


def attach_qtest_reports(programs, folder):
    """Reads each program's Qt Test report from FOLDER, names the failed function where the
    program's own output was cut, and says where one stopped without a whole report (a
    crash). Returns the Timings of all of them."""
    timings = []
    for program in programs:
        report = read_qtest(os.path.join(folder, program.name + ".xml"), program.name)
        if report is None:
            if program.status == "failed" and not program.reason:
                program.reason = "no report of its own: it ended before it wrote one (a crash or a time-out)"
            continue
        timings += report.timings
        if program.status != "failed":
            continue
        failures = "; ".join(report.failures[:3])
        if report.fatal:
            # Qt Test's handler of a fatal signal ends the report itself.
            program.reason = f"crashed in {report.last_function}: {report.fatal}"
        elif not report.complete:
            where = f" in {report.last_function}" if report.last_function else ""
            said = failures or program.reason
            program.reason = f"crashed{where}: its report ends there" + (f" ({said})" if said else "")
        elif failures:
            program.reason = failures
    return timings


@dataclass
class StageCount:
    passed: int
    skipped: int
    failed: int
    lines: list


def summarize(programs, label, report_name, want=None):
    """The lines that say a stage's result: each skip with its reason, each failure, and
    "N of M tests passed (REPORT)"; with want, a line when not exactly that many passed."""
    prefix = f"{label}: " if label else ""
    lines = []
    for p in programs:
        if p.status == "skipped":
            lines.append(f"{prefix}SKIPPED {p.name}: {p.reason or 'no reason given'}")
        elif p.status == "failed":
            lines.append(f"{prefix}FAILED {p.name}" + (f": {p.reason}" if p.reason else ""))
    passed = sum(p.status == "passed" for p in programs)
    failed = sum(p.status == "failed" for p in programs)
    lines.append(f"{prefix}{passed} of {len(programs)} tests passed ({report_name})")
    if want is not None and passed != want:
        lines.append(f"{prefix}{want} tests must run and pass here, {passed} did")
    return StageCount(passed, len(programs) - passed - failed, failed, lines)


def slowest_programs(programs, count=10):
    return sorted(programs, key=lambda p: p.seconds, reverse=True)[:count]


def slowest_timings(timings, count=10):
    """The slowest rows where the report times rows, and otherwise functions; a function
    whose rows are timed is not listed again as a whole. initTestCase and cleanupTestCase
    are set-up, not tests, and count as functions too."""
    timed_rows = {(t.program, t.function) for t in timings if t.row}
    entries = [t for t in timings if t.row or (t.program, t.function) not in timed_rows]
    return sorted(entries, key=lambda t: t.seconds, reverse=True)[:count]


def format_seconds(seconds):
    # Rounded once, to whole seconds, before it is split: 119.6 s is "2 min 00 s", not "1 min 60 s".
    whole = int(round(seconds))
    if whole >= 60:
        return f"{whole // 60} min {whole % 60:02d} s"
    if seconds >= 9.95:
        return f"{whole} s"
    return f"{seconds:.1f} s"


def timing_name(t):
    short = re.sub(r"^(host|kernel)\.", "", t.program)
    return f"{short} {t.function}" + (f"({t.row})" if t.row else "()")

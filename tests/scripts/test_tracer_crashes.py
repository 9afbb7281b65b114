#!/usr/bin/env python3
# What scripts/test lets run once more, read from ctest's own JUnit report of a small project
# whose entries end each way an entry can end.
import os
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "tracer-crashes")

TRACER_OUT = ("[  PASSED  ] 1 test.\n"
              "Tracer caught signal 11: addr=0x0 pc=0x0 sp=0x0\n"
              "==1==LeakSanitizer has encountered a fatal error.\n")

# name -> (test properties, the command's shell text)
ENTRIES = {
    "passes": ("", "true"),
    "skips": ('SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"', "echo '[  SKIPPED ] no root'"),
    "skips77": ("SKIP_RETURN_CODE 77", "exit 77"),
    "tracer": ("", "printf '%s'; exit 1" % TRACER_OUT.replace("\n", "\\n")),
    "fails": ("", "echo '[  FAILED  ] A.B'; exit 1"),
    "tracer_and_fails": ("", "printf '%s[  FAILED  ] A.B\\n'; exit 1" % TRACER_OUT.replace("\n", "\\n")),
    "missing": (None, None),
    "needs_file": ("REQUIRED_FILES /nonexistent/kv-file", "true"),
    "disabled": ("DISABLED TRUE", "true"),
    "times_out": ("TIMEOUT 1", "sleep 10"),
    # A program that hangs after a child of its own printed the tracer's crash.
    "tracer then hangs # GetParam() = 1": ("TIMEOUT 1", "printf '%s'; sleep 10" % TRACER_OUT.replace("\n", "\\n")),
    # A program killed, or aborting, after it printed the tracer's crash.
    "tracer then killed": ("", "printf '%s'; kill -KILL $$" % TRACER_OUT.replace("\n", "\\n")),
    "tracer then aborted": ("", "printf '%s'; kill -ABRT $$" % TRACER_OUT.replace("\n", "\\n")),
    # Another runner's failure beside the tracer's lines.
    "tracer_then_fails": ("", "printf '%sFAILED (failures=1)\\n'; exit 1" % TRACER_OUT.replace("\n", "\\n")),
    "crashes_before_passing": ("", "printf 'Tracer caught signal 11\\n==1==LeakSanitizer has encountered a fatal error.\\n'; exit 1"),
}


def ctest_report(top):
    """Runs ctest once over every entry and answers its JUnit report's root."""
    lines = ["cmake_minimum_required(VERSION 3.25)", "project(t NONE)", "enable_testing()"]
    for name, (props, cmd) in ENTRIES.items():
        if cmd is None:
            lines.append('add_test(NAME "%s" COMMAND /nonexistent/kv-program)' % name)
            continue
        lines.append('add_test(NAME "%s" COMMAND sh -c "%s")' % (name, cmd.replace('"', '\\"')))
        if props:
            lines.append('set_tests_properties("%s" PROPERTIES %s)' % (name, props))
    with open(os.path.join(top, "CMakeLists.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
    build = os.path.join(top, "b")
    subprocess.run(["cmake", "-S", top, "-B", build], check=True, stdout=subprocess.DEVNULL)
    junit = os.path.join(build, "j.xml")
    with open(os.path.join(top, "console.txt"), "w") as console:
        subprocess.run(["ctest", "-j4", "--output-junit", junit], cwd=build, stdout=console,
                       stderr=subprocess.DEVNULL)
    return ET.parse(junit).getroot()


class TracerCrashes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.TemporaryDirectory()
        cls.root = ctest_report(cls.top.name)

    @classmethod
    def tearDownClass(cls):
        cls.top.cleanup()

    def report(self, names):
        """The tool's (exit code, lines printed, stderr) for a report of the named entries only."""
        root = ET.Element(self.root.tag, self.root.attrib)
        root.extend(c for c in self.root.iter("testcase") if c.get("name") in names)
        path = os.path.join(self.top.name, "subset.xml")
        ET.ElementTree(root).write(path)
        r = subprocess.run([sys.executable, TOOL, path, os.path.join(self.top.name, "console.txt")],
                           capture_output=True, text=True)
        return r.returncode, r.stdout.split(), r.stderr

    def test_only_a_tracer_crash_beside_passes_and_own_skips_runs_again(self):
        code, again, _ = self.report(["passes", "skips", "skips77", "tracer"])
        self.assertEqual((code, again), (0, ["tracer"]))

    def test_anything_else_beside_a_tracer_crash_fails_the_run(self):
        for other in ["fails", "tracer_and_fails", "missing", "needs_file", "disabled", "times_out",
                      "tracer then hangs # GetParam() = 1", "tracer then killed", "tracer then aborted",
                      "tracer_then_fails", "crashes_before_passing"]:
            with self.subTest(other=other):
                code, again, err = self.report(["passes", "tracer", other])
                self.assertEqual(code, 1, err)
                self.assertEqual(again, [])
                self.assertIn(other, err)


if __name__ == "__main__":
    unittest.main()

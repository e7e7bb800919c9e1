#!/usr/bin/python3
"""The load run's verdict (bench/real_calls/load_run.py) on made-up steps: each call is judged
against its caller's own sentences (too few and too many turns both fail, whatever the other
steps did); a step whose speech model missed windows, whose detector decided late or whose
summaries failed is not held, and says why; the decisions' quantiles are figures read inside
their bucket, with the histograms of older builds; the measuring window lies where every call is
up; the closing line names every step that held and every one that did not, with its faults
(the run goes on past a step that did not hold), and says when no step held, a step ran alone or
the run stopped; a step's memory is its whole resident size and its growth per call since the
step before, never a size less another build's idle one; the --compete loops are placed
in sessions of their own or in the application's, and the detector line's count of frames judged
with the queue full is read apart (and is absent in older builds' lines); builds side by side run
in interleaved pairs and are compared pair by pair."""

import os
import subprocess
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench", "real_calls"))
# The verdict needs none of the real-call peers (nor their Python modules): a stand-in for them.
sys.modules.setdefault("real_call", types.ModuleType("real_call"))

import load_run as lr  # noqa: E402
import side_by_side as sbs  # noqa: E402

# The talking caller's loop as espeak-ng says it: three sentences ending at these seconds of an
# 18.1 s loop.
TALKING_ENDS = [3.6, 10.0, 16.1]
TALKING_LOOP = 18.1


class ExpectedTurns(unittest.TestCase):
    def test_sentences_within_the_hold(self):
        cases = [
            # ends, loop, hold, (fewest, most, answered)
            (TALKING_ENDS, TALKING_LOOP, 20.0, (3, 3, 3)),
            # The last sentence ends 1 s before the hang-up: its turn may or may not be stored.
            (TALKING_ENDS, TALKING_LOOP, 17.1, (2, 3, 2)),
            # Longer than two loops: the third loop's first sentence ends 0.2 s before the hang-up.
            (TALKING_ENDS, TALKING_LOOP, 40.0, (6, 7, 6)),
            # The voiced caller's 27.6 s loop over a 20 s hold: two sentences for sure.
            ([6.1, 13.0, 19.9, 26.8], 27.6, 20.0, (2, 3, 2)),
        ]
        for ends, loop, hold, want in cases:
            with self.subTest(hold=hold, loop=loop):
                self.assertEqual(lr.expected_turns(ends, loop, hold), want)

    def test_no_sentences(self):
        self.assertIsNone(lr.expected_turns([], 4.7, 20.0))


class Misjudged(unittest.TestCase):
    def test_each_call_against_its_callers_sentences(self):
        expected = (3, 3, 3)
        by_call = {
            "ok": (3, 4),
            "silent": (0, 1),            # never got a caller turn
            "short": (2, 3),             # a sentence lost
            "split": (5, 6),             # one sentence heard as two
            "unanswered": (3, 3),        # an answer lost
            "extra answer": (3, 5),
        }
        got = {cid: why for cid, _, why in lr.misjudged_calls(by_call, expected)}
        self.assertEqual(set(got), {"silent", "short", "split", "unanswered", "extra answer"})
        self.assertIn("caller 0 of 3", got["silent"])
        self.assertIn("caller 5 for 3", got["split"])

    def test_a_last_sentence_near_the_hang_up_may_go_either_way(self):
        expected = (2, 3, 2)
        self.assertEqual(lr.misjudged_calls({"a": (2, 3), "b": (3, 4), "c": (3, 3)}, expected), [])
        self.assertEqual([c for c, _, _ in lr.misjudged_calls({"d": (3, 2), "e": (4, 5)}, expected)], ["d", "e"])

    def test_without_sentences_only_the_opening_is_asked_for(self):
        got = lr.misjudged_calls({"a": (7, 8), "b": (0, 0)}, None)
        self.assertEqual([c for c, _, _ in got], ["b"])


def figures(frames=300_000, level=0, unanswered=0, full=0, p99=20.0, worst=50.0):
    return {"frames": frames, "p50_ms": 5.0, "p99_ms": p99, "worst_ms": worst, "level": level, "full": full,
            "unanswered": unanswered}


class StepFaults(unittest.TestCase):
    def test_what_a_step_did_wrong(self):
        quiet = [("c1", (0, 1), "caller 0 of 3 sentences")]
        cases = [
            # name, (sipp status, send p99 µs, quiet calls, detector figures, summaries), verdicts
            ("held", (0, 200, [], figures(), (300, 300)), []),
            ("a few frames on the level, within the share", (0, 200, [], figures(level=2_999), (300, 300)), []),
            ("no detector line (a caller that never spoke)", (0, 200, [], None, (0, 0)), []),
            ("sipp failed", (1, 200, [], figures(), (300, 300)), ["failed"]),
            ("send clock a frame late", (0, None, [], figures(), (300, 300)), ["underrun"]),
            ("turns lost", (0, 200, quiet, figures(), (300, 300)), ["silent"]),
            # Half the frames judged on the level alone, every call still conversing.
            ("the model heard half the windows", (0, 200, [], figures(frames=499_145, level=259_525), (500, 500)),
             ["unheard"]),
            ("a window with no answer at all", (0, 200, [], figures(unanswered=1), (300, 300)), ["unheard"]),
            ("decisions p99 late", (0, 200, [], figures(p99=61.0), (300, 300)), ["late"]),
            ("one decision very late", (0, 200, [], figures(p99=30.0, worst=1_083.0), (300, 300)), ["late"]),
            ("a summary not stored", (0, 200, [], figures(), (300, 299)), ["unsummarised"]),
            ("several at once, worst first",
             (0, 200, quiet, figures(level=150_000, p99=140.0, worst=900.0), (300, 0)),
             ["silent", "unheard", "late", "unsummarised"]),
        ]
        for name, args, want in cases:
            with self.subTest(name):
                self.assertEqual([v for v, _ in lr.step_faults(*args)], want)

    def test_the_reasons_give_the_figures(self):
        faults = dict(lr.step_faults(0, 200, [], figures(frames=499_145, level=259_525, full=80, p99=140.0,
                                                         worst=1_083.0), (500, 498)))
        self.assertIn("52.0 % of the frames (259,525 of 499,145 judged on the level alone, 80 of them with the "
                      "call's queue full", faults["unheard"])
        self.assertIn("p99 140 ms, worst 1,083 ms", faults["late"])
        self.assertIn("2 of 500", faults["unsummarised"])


class DecisionFigures(unittest.TestCase):
    def line(self, frames, worst_us, hist, level=0, unanswered=0, full=0):
        return (frames, worst_us, hist, level, unanswered, full)

    def test_quantiles_are_figures_read_inside_their_bucket(self):
        bounds = lr.DECISION_BOUNDS_MS
        cases = [
            # name, histogram (16 buckets), worst ms, q, want ms
            ("the middle of a bucket", [0, 0, 0, 100] + [0] * 12, 12.0, 0.5, 7.5),
            # 99 decisions under 1 ms and one in 100-150 ms: the p99 is the last of the first bucket.
            ("p99 at a bucket's top", [99] + [0] * 9 + [1] + [0] * 5, 120.0, 0.99, 1.0),
            # The top bucket (over 1 s) reaches to the worst decision.
            ("in the top bucket", [98] + [0] * 14 + [2], 3_000.0, 0.99, 2_000.0),
            # A bucket whose top lies above the worst decision ends at the worst.
            ("bounded by the worst", [0] * 9 + [10] + [0] * 6, 80.0, 0.5, 70.0),
        ]
        for name, hist, worst, q, want in cases:
            with self.subTest(name):
                self.assertAlmostEqual(lr.quantile_ms(hist, bounds[:len(hist) - 1], q, worst), want)
        self.assertIsNone(lr.quantile_ms([0] * 16, bounds, 0.99, 0.0))

    def test_steps_of_older_builds_and_mixed_lines(self):
        old = [90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10]  # 11 buckets: the last is everything over 100 ms
        new = [90] + [0] * 14 + [10]                # 16 buckets: the last is over 1 s
        got = lr.decision_figures([self.line(100, 1_083_000, old, level=7, full=None)])
        self.assertEqual((got["frames"], got["level"], got["full"]), (100, 7, None))
        # The top 10 % lie between 100 ms and the worst, 1,083 ms.
        self.assertAlmostEqual(got["p99_ms"], 100 + (1_083 - 100) * 0.9)
        self.assertEqual(got["worst_ms"], 1_083.0)
        # Lines of both forms: the longer histogram is folded into the shorter one's top bucket.
        mixed = lr.decision_figures([self.line(100, 2_000_000, new, full=3), self.line(100, 500_000, old, full=4)])
        self.assertEqual((mixed["frames"], mixed["full"]), (200, 7))
        self.assertAlmostEqual(mixed["p99_ms"], 100 + (2_000 - 100) * 0.9)
        self.assertIsNone(lr.decision_figures([]))

    def test_the_line_of_the_longer_histogram(self):
        line = ("apel x: detectorul a judecat 430 cadre, la p50 sub 1 ms, p99 peste 1000 ms, cel mult 1083000 µs "
                "după sosire, histograma [379,0,0,0,50,0,0,0,0,0,0,0,0,0,0,1]; 0 judecate pe nivel fără model (0 cu "
                "coada plină), 0 ferestre fără răspuns")
        m = lr.DECISION_LINE.search(line)
        self.assertEqual(len(lr.numbers(m.group(3))), len(lr.DECISION_BOUNDS_MS) + 1)


class MeasuringWindow(unittest.TestCase):
    def test_inside_the_hold_of_every_call(self):
        m = lr.WINDOW_MARGIN_S
        cases = [
            # name, (first call's start, all calls up, hold, now), window
            ("from the last answer to the first hang-up", (100.0, 104.5, 20.0, 104.5), (104.5 + m, 120.0 - m)),
            ("never before now", (100.0, 104.5, 20.0, 110.0), (110.0, 120.0 - m)),
            ("a hold shorter than the ramp leaves none", (100.0, 117.5, 20.0, 117.5), None),
        ]
        for name, args, want in cases:
            with self.subTest(name):
                self.assertEqual(lr.measuring_window(*args), want)


class ClosingLine(unittest.TestCase):
    def test_lines(self):
        unheard = [("unheard", "the speech model missed 52.0 % of the frames")]
        silent = [("silent", "3 calls made more or fewer turns")]
        cases = [
            (([(100, []), (200, []), (300, [])], False), "load run: 300 concurrent calls held, every call conversing"),
            (([(300, [])], True), "load run: 300 concurrent calls held, every call conversing (one step, run alone)"),
            (([(10, silent), (25, silent)], False),
             "load run: no step held: 10 calls silent: 3 calls made more or fewer turns; 25 calls silent: 3 calls "
             "made more or fewer turns"),
            (([(400, []), (500, unheard)], False),
             "load run: held at 400 calls, every call conversing; not held: 500 calls unheard: the speech model "
             "missed 52.0 % of the frames"),
            # A step past one that did not hold still runs and is told as it went.
            (([(100, []), (200, [("underrun", "a"), ("late", "b")]), (300, [])], False),
             "load run: held at 100, 300 calls, every call conversing; not held: 200 calls underrun: a; b"),
            (([(100, [])], False, "the application ended (status -9) before the step of 200 calls"),
             "load run: 100 concurrent calls held, every call conversing; the run stopped: the application ended "
             "(status -9) before the step of 200 calls"),
            (([], False, "the application ended (status 1) before the step of 10 calls"),
             "load run: no step ran; the run stopped: the application ended (status 1) before the step of 10 calls"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(lr.closing_line(*args), want)


class MemoryFigures(unittest.TestCase):
    def test_whole_size_and_growth_since_the_step_before(self):
        mb = 1024  # kB
        cases = [
            # name, (resident kB, calls, (resident kB, calls) before), (MB, growth per call in MB)
            ("the first step, from the idle process", (300 * mb, 100, (200 * mb, 0)), (300.0, 1.0)),
            ("a step from the one before", (420 * mb, 200, (300 * mb, 100)), (420.0, 1.2)),
            ("memory given back", (410 * mb, 300, (420 * mb, 200)), (410.0, -0.1)),
            ("a step no larger than the one before", (400 * mb, 100, (420 * mb, 200)), (400.0, None)),
        ]
        for name, args, want in cases:
            with self.subTest(name):
                got = lr.memory_figures(*args)
                self.assertAlmostEqual(got[0], want[0])
                if want[1] is None:
                    self.assertIsNone(got[1])
                else:
                    self.assertAlmostEqual(got[1], want[1])

    def test_a_build_that_loads_at_start_up_saves_nothing_by_it(self):
        # Two builds with the same calls and a 31 MB model, one loading it at start-up (idle 231 MB),
        # the other for its first call (idle 200 MB): both 381 MB at 100 calls and 531 MB at 200.
        # Less the idle size, the first would read 1.50 MB per call against 1.81 at 100 calls.
        mb = 1024
        def run(idle):
            before, out = (idle * mb, 0), []
            for calls, rss in ((100, 381), (200, 531)):
                out.append(lr.memory_figures(rss * mb, calls, before))
                before = (rss * mb, calls)
            return out
        at_start, at_first_call = run(231), run(200)
        self.assertEqual([m for m, _ in at_start], [381.0, 531.0])
        self.assertEqual([m for m, _ in at_first_call], [381.0, 531.0])
        # Past the first step the growth is the calls' own in both; the first step's tells where
        # the model was loaded.
        self.assertAlmostEqual(at_start[1][1], 1.5)
        self.assertAlmostEqual(at_first_call[1][1], 1.5)
        self.assertAlmostEqual(at_start[0][1], 1.5)
        self.assertAlmostEqual(at_first_call[0][1], 1.81)


class DecisionLine(unittest.TestCase):
    def test_full_queue_read_apart_and_absent_in_older_lines(self):
        head = ("apel x: detectorul a judecat 430 cadre, la p50 sub 1 ms, p99 sub 15 ms, cel mult 30000 µs după "
                "sosire, histograma [379,0,0,0,50,0,0,1,0,0,0]; ")
        new = lr.DECISION_LINE.search(head + "120 judecate pe nivel fără model (80 cu coada plină), 3 ferestre fără răspuns")
        old = lr.DECISION_LINE.search(head + "120 judecate pe nivel fără model, 3 ferestre fără răspuns")
        self.assertEqual((new.group(4), new.group(5), new.group(6)), ("120", "80", "3"))
        self.assertEqual((old.group(4), old.group(5), old.group(6)), ("120", None, "3"))


class Competition(unittest.TestCase):
    def test_loops_in_sessions_of_their_own_or_in_ours(self):
        for where, separate in (("separate", True), ("same", False)):
            with self.subTest(where=where):
                loop = subprocess.Popen(["sleep", "30"], **lr.competition_placement(where))
                try:
                    self.assertEqual(os.getpgid(loop.pid), loop.pid, "a group of its own, ended alone")
                    self.assertEqual(os.getsid(loop.pid) == os.getsid(0), not separate)
                finally:
                    loop.kill()
                    loop.wait()


class SideBySide(unittest.TestCase):
    def test_pairs_interleave_with_the_order_turned_round(self):
        self.assertEqual(sbs.run_order(["old", "new"], 3),
                         [(0, "old"), (0, "new"), (1, "new"), (1, "old"), (2, "old"), (2, "new")])

    def test_each_pair_against_the_first_build_and_a_step_not_reached(self):
        def step(calls, cpu, verdict="ok"):
            return {"calls": calls, "verdict": verdict, "cpu_per_call": cpu, "mb_growth_per_call": 1.2, "rss_mb": 400,
                    "decisions": {"p99_ms": 30.0, "worst_ms": 50.0, "level": 0}, "caller_turns": [3, 3],
                    "agent_turns": [4, 4], "retrans": {}, "summaries": [100, 100], "load": "3.1 2.0 1.0"}
        figures = {(0, "old"): {"steps": [step(100, 0.0080), step(200, 0.0070)]},
                   (0, "new"): {"steps": [step(100, 0.0088), step(200, 0.0063, "late")]},
                   (1, "old"): {"steps": [step(100, 0.0080), step(200, 0.0070)]},
                   (1, "new"): None}  # the run left no figures
        text = "\n".join(sbs.report(["old", "new"], 2, figures))
        self.assertIn("new          verdicts ok -; CPU per call % 0.88 - (median 0.88); against old in pairs +10 %", text)
        self.assertIn("new          verdicts late -; CPU per call % 0.63 -", text)
        self.assertIn("against old in pairs -10 %", text)


if __name__ == "__main__":
    unittest.main()

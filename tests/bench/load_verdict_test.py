#!/usr/bin/python3
"""The load run's verdict (bench/real_calls/load_run.py) on made-up steps: each call is judged
against its caller's own sentences (too few and too many turns both fail, whatever the other
steps did), the closing line says when no step held or a step ran alone, the --compete loops are
placed in sessions of their own or in the application's, and the detector line's count of frames
judged with the queue full is read apart (and is absent in older builds' lines)."""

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


class ClosingLine(unittest.TestCase):
    def test_lines(self):
        cases = [
            ((300, None, "", False), "load run: 300 concurrent calls held, every call conversing"),
            ((300, None, "", True), "load run: 300 concurrent calls held, every call conversing (one step, run alone)"),
            ((0, 10, "silent", False), "load run: no step held: the first step (10 calls) silent"),
            ((100, 200, "underrun", False),
             "load run: 100 concurrent calls held, every call conversing; 200 calls underrun"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                self.assertEqual(lr.closing_line(*args), want)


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


if __name__ == "__main__":
    unittest.main()

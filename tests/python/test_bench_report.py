"""The bench's table: every row's peer whole, columns in line, and a count of goals met."""
import importlib.util
import os

import pytest

REPORT = os.path.join(os.path.dirname(__file__), "..", "..", "bench", "report.py")


@pytest.fixture(scope="module")
def report():
    spec = importlib.util.spec_from_file_location("bench_report", REPORT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def rows(report):
    r = report.Report()
    r.ratio("short_vs_peer", 50.0, 100.0, "p", 1.0, [0.4, 0.6])
    r.ratio("a_much_longer_row_id_vs_dict", 530.0, 150.0,
            "dict, same keys, a bytes value per key (resident set growth)", None, [3.5, 3.6],
            "bytes_per_entry")
    r.ratio("missed_vs_malloc", 3.0, 1.0, "malloc+free (16 B, other thread present)", 2.0)
    r.figure("scan_ms", 0.12, "ms", "", 1.0, [0.11, 0.13])
    return r.rows


def test_table_keeps_every_peer_whole_and_in_line(report, rows):
    lines = report.table_lines(rows)
    assert len(lines) == 1 + len(rows)
    peers = [r["peer"] or "-" for r in rows]
    for line, peer in zip(lines[1:], peers):
        assert line.endswith(peer)
    # The peer column starts at the same place on every line, the header's included.
    starts = {len(line) - len(peer) for line, peer in zip(lines, ["compared with"] + peers)}
    assert len(starts) == 1
    by_id = {line.split()[0]: line for line in lines[1:]}
    assert "530 B" in by_id["a_much_longer_row_id_vs_dict"]
    assert "150 B" in by_id["a_much_longer_row_id_vs_dict"]
    assert "NOT MET" in by_id["missed_vs_malloc"]
    assert "(figure)" in by_id["a_much_longer_row_id_vs_dict"]


def test_tally_counts_met_missed_and_figures(report, rows):
    assert report.tally(rows) == "4 rows: 2 met, 1 not met, 1 without a goal"
    assert [r["met"] for r in rows] == [True, None, False, True]
    assert rows[0]["range"] == [0.4, 0.6] and rows[0]["spread"] == 0.4

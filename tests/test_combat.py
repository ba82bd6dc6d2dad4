"""Initiative order and range bands."""

import functools

import pytest
from hypothesis import given, settings, strategies as st

import vorn_engine_native as ven
from support import I64_MAX, I64_MIN


def is_numeric(text):
    digits = text[1:] if text.startswith("-") else text
    return len(digits) > 0 and all("0" <= c <= "9" for c in digits)


def byte_compare(a, b):
    a, b = a.encode(), b.encode()
    return (a > b) - (a < b)


def compare_ids(a, b):
    a_numeric, b_numeric = is_numeric(a), is_numeric(b)
    if a_numeric != b_numeric:
        return -1 if a_numeric else 1
    if not a_numeric:
        return byte_compare(a, b)
    by_value = (int(a) > int(b)) - (int(a) < int(b))
    return by_value or byte_compare(a, b)


def reference_initiative(entries):
    def compare(x, y):
        for key in (1, 2, 3):
            if x[key] != y[key]:
                return -1 if x[key] > y[key] else 1
        return compare_ids(str(x[0]), str(y[0]))

    return [e[0] for e in sorted(entries, key=functools.cmp_to_key(compare))]


def test_reference_id_order():
    ids = ["b", "10", "-1", "9", "a", "010"]
    assert sorted(ids, key=functools.cmp_to_key(compare_ids)) == ["-1", "9", "010", "10", "a", "b"]
    order = ["-10", "-9", "-0", "0", "2", "10", "0100", "a", "b1"]
    assert sorted(reversed(order), key=functools.cmp_to_key(compare_ids)) == order


@pytest.mark.parametrize("entries, expected", [
    ([], []),
    ([(1, 15, 2, 13), (2, 15, 3, 12), (3, 18, 0, 18)], [3, 2, 1]),
    # full tie: ids ascend by value, not as text
    ([(10, 12, 1, 11), (9, 12, 1, 11), (-3, 12, 1, 11)], [-3, 9, 10]),
    ([(5, 10, 0, 10), (5, 10, 0, 10)], [5, 5]),
    # d20 decides after total and modifier
    ([(1, 10, 2, 5), (2, 10, 2, 6)], [2, 1]),
    # total beats modifier beats d20
    ([(1, 10, 9, 20), (2, 11, 0, 1)], [2, 1]),
    ([(1, 10, 1, 20), (2, 10, 2, 1)], [2, 1]),
    # negative keys
    ([(1, -5, 0, 0), (2, -4, 0, 0), (3, -5, -1, 0)], [2, 1, 3]),
    ([(-1, 0, 0, 0), (0, 0, 0, 0), (1, 0, 0, 0)], [-1, 0, 1]),
    ([(-10, 0, 0, 0), (-9, 0, 0, 0), (-100, 0, 0, 0)], [-100, -10, -9]),
    ([(100, 0, 0, 0), (99, 0, 0, 0), (1000, 0, 0, 0), (2, 0, 0, 0)], [2, 99, 100, 1000]),
    # extreme ids survive the round trip through decimal text
    ([(I64_MAX, 0, 0, 0), (I64_MIN, 0, 0, 0), (0, 0, 0, 0)], [I64_MIN, 0, I64_MAX]),
    ([(I64_MIN, 0, 0, 0), (I64_MIN + 1, 0, 0, 0)], [I64_MIN, I64_MIN + 1]),
    ([(I64_MAX, 0, 0, 0), (I64_MAX - 1, 0, 0, 0)], [I64_MAX - 1, I64_MAX]),
    # extreme keys
    ([(1, I64_MIN, 0, 0), (2, I64_MAX, 0, 0)], [2, 1]),
    ([(1, 0, I64_MIN, 0), (2, 0, I64_MAX, 0)], [2, 1]),
    ([(1, 0, 0, I64_MIN), (2, 0, 0, I64_MAX)], [2, 1]),
    ([(1, I64_MAX, I64_MAX, I64_MAX), (2, I64_MAX, I64_MAX, I64_MAX - 1)], [1, 2]),
])
def test_initiative_order_ids(entries, expected):
    assert ven.initiative_order_ids(entries) == expected


def test_initiative_order_ids_beyond_insertion_sort_size():
    entries = [(i, i % 3, i % 2, 0) for i in range(50, 0, -1)]
    assert ven.initiative_order_ids(entries) == reference_initiative(entries)


def test_initiative_order_ids_leaves_input_alone():
    entries = [(1, 1, 0, 0), (2, 2, 0, 0)]
    snapshot = list(entries)
    result = ven.initiative_order_ids(entries)
    assert result == [2, 1]
    assert entries == snapshot
    assert type(result) is list


small = st.integers(-3, 3)
any_i64 = st.integers(I64_MIN, I64_MAX)
ids = st.one_of(st.integers(-30, 30), any_i64,
                st.sampled_from([I64_MIN, I64_MIN + 1, -1, 0, 1, 9, 10, 99, 100, I64_MAX]))
keys = st.one_of(small, any_i64)
entry = st.tuples(ids, keys, keys, keys)
tie_heavy_entry = st.tuples(ids, small, small, small)


@settings(max_examples=300, deadline=None)
@given(entries=st.lists(st.one_of(entry, tie_heavy_entry), max_size=40))
def test_initiative_order_matches_reference(entries):
    assert ven.initiative_order_ids(entries) == reference_initiative(entries)


@pytest.mark.parametrize("band, max_band, expected", [
    ("engaged", "engaged", True),
    ("engaged", "near", True),
    ("engaged", "far", True),
    ("near", "engaged", False),
    ("near", "near", True),
    ("near", "far", True),
    ("far", "engaged", False),
    ("far", "near", False),
    ("far", "far", True),
    ("close", "far", False),
    ("near", "Far", False),
    ("Near", "far", False),
    ("far ", "far", False),
    ("far", "far ", False),
    ("", "far", False),
    ("engaged", "", False),
    ("", "", False),
    ("close", "close", False),
    ("near\x00", "far", False),
    ("engaged", "far\x00", False),
])
def test_band_within(band, max_band, expected):
    assert ven.band_within(band, max_band) is expected


@pytest.mark.parametrize("feet, expected", [
    (I64_MIN, "near"),
    (-100, "near"),
    (-1, "near"),
    (0, "engaged"),
    (1, "engaged"),
    (5, "engaged"),
    (6, "near"),
    (29, "near"),
    (30, "near"),
    (31, "far"),
    (1000, "far"),
    (I64_MAX, "far"),
])
def test_band_from_distance_ft(feet, expected):
    assert ven.band_from_distance_ft(feet) == expected
    assert type(ven.band_from_distance_ft(feet)) is str

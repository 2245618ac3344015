"""Managers of one process: independent by default, shared on request."""

import pytest

import kiv
from conftest import FAST


@pytest.mark.parametrize("independent", [True, False])
def test_a_call_of_another_manager_runs_only_beside_an_independent_one(station_factory,
                                                                         tmp_path, independent):
    source = tmp_path / "big.bin"
    source.write_bytes(b"B" * 3000)
    slow = station_factory("--block", "BIG=%s" % source, "--pace", "38400")
    quick = station_factory()
    other_results = []

    def progress(percent):
        # On the waiting thread of the upload: the other manager's call.
        if 0 < percent < 100 and not other_results:
            try:
                other_results.append(other.fdl_status())
            except kiv.KivError as error:
                other_results.append(error)
        return False

    with kiv.Manager(port=slow.path, port_number=20, timing=FAST, progress=progress,
                     independent=independent) as uploader, \
            kiv.Manager(port=quick.path, port_number=21, timing=FAST,
                        independent=independent) as other:
        assert uploader.upload("BIG") == b"B" * 3000
        assert len(other_results) == 1
        if independent:
            assert other_results[0] == 0
        else:
            assert isinstance(other_results[0], kiv.KivError)
            assert other_results[0].result == kiv.RESULT_FAILED
        assert other.fdl_status() == 0

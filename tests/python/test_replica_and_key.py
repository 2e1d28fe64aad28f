"""ReplicateConfig (the replica policy) and KeyInfo (a stored key's locations)."""

import inspect

import pytest

from hoard_hybrid import KeyInfo, ReplicateConfig


def test_new_policy_has_one_replica_and_no_preferred_segments():
    policy = ReplicateConfig()
    assert policy.replicaNum == 1
    assert policy.preferredLocalServiceIDs == []
    assert inspect.cleandoc(ReplicateConfig.__doc__) == "Configuration for replica allocation policy."
    assert inspect.cleandoc(ReplicateConfig.replicaNum.__doc__) == "Less than or equal to 8."
    assert inspect.cleandoc(ReplicateConfig.preferredLocalServiceIDs.__doc__) == (
        "List of instance IDs for forced storage. The values in the list must be unique,\n"
        "and the list size must be equal to replicaNum.")


@pytest.mark.parametrize("value,ok", [(0, True), (8, True), (65535, True), (65536, False),
                                      (-1, False), (2.0, False), ("2", False)])
def test_replica_num_range(value, ok):
    policy = ReplicateConfig()
    if ok:
        policy.replicaNum = value
        assert policy.replicaNum == value
    else:
        with pytest.raises(TypeError):
            policy.replicaNum = value
        assert policy.replicaNum == 1


def test_preferred_ids_are_copied_in_and_out():
    policy = ReplicateConfig()
    policy.preferredLocalServiceIDs = (3, -1, 2**31 - 1)
    got = policy.preferredLocalServiceIDs
    assert got == [3, -1, 2**31 - 1]
    got.append(9)
    assert policy.preferredLocalServiceIDs == [3, -1, 2**31 - 1]
    # Rules of the docstring are the store's to judge, not the module's.
    policy.preferredLocalServiceIDs = [5, 5]
    policy.replicaNum = 2
    assert policy.preferredLocalServiceIDs == [5, 5]


@pytest.mark.parametrize("bad", [[1, 2**31], [-(2**31) - 1], "12", b"12", [1.0], 7])
def test_preferred_ids_are_replaced_only_as_a_whole(bad):
    policy = ReplicateConfig()
    policy.preferredLocalServiceIDs = [4, 6]
    with pytest.raises(TypeError):
        policy.preferredLocalServiceIDs = bad
    assert policy.preferredLocalServiceIDs == [4, 6]


def test_key_info_cannot_be_built_from_python():
    with pytest.raises(TypeError):
        KeyInfo()


@pytest.mark.parametrize("size,blobs,locs,types,gvas,text", [
    (1024, 2, [0, 1], [0, 0], [4096, 8192],
     "loc:0,1, type:0,0, gva:4096,8192, blobNum:2, size:1024"),
    (0, 0, [], [], [], "loc: type: gva: blobNum:0, size:0"),
    (2**64 - 1, 1, [-1], [-7], [2**64 - 1],
     "loc:-1, type:-7, gva:18446744073709551615, blobNum:1, size:18446744073709551615"),
    # The lists need not agree with blobNum or each other: shown as they are.
    (5, 3, [1], [], [1, 2], "loc:1, type: gva:1,2, blobNum:3, size:5"),
])
def test_key_info_accessors_and_text(store, staged_key_info, size, blobs, locs, types, gvas,
                                     text):
    staged_key_info(size, blobs, locs, types, gvas)
    info = store.get_key_info("k")
    assert isinstance(info, KeyInfo)
    assert (info.size(), info.loc_list(), info.type_list(), info.gva_list()) == (
        size, locs, types, gvas)
    assert str(info) == repr(info) == text
    lst = info.gva_list()
    lst.append(1)
    assert info.gva_list() == gvas


def test_batch_key_info_gives_one_record_per_key(store, staged_key_info):
    staged_key_info(64, 1, [2], [1], [4096])
    infos = store.batch_get_key_info(["a", "b", "c"])
    assert [str(i) for i in infos] == ["loc:2, type:1, gva:4096, blobNum:1, size:64"] * 3
    assert infos[0] is not infos[1]

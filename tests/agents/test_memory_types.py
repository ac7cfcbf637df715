"""Memory metadata and filter types, and the memory constants."""
import typing

from varnholt.agents.memory import constants, types


def test_types_are_typed_and_usable():
    meta: types.MemoryMetadata = {"org_id": "o1", "user_id": "u1", "role_level": 2}
    assert typing.is_typeddict(types.MemoryMetadata)
    assert types.MemoryMetadata.__module__ == "varnholt.agents.memory.types"
    hints = typing.get_type_hints(types.MemoryMetadata)
    assert hints["role_level"] is int and hints["__doc_id__"] is str
    assert not types.MemoryMetadata.__required_keys__ and meta["org_id"] == "o1"
    assert typing.get_origin(types.SearchFilter) is dict
    assert typing.get_args(types.SearchFilter) == (str, typing.Any)


def test_constants_are_fixed_texts():
    assert constants.SYSTEM_USER_ID == "system" and type(constants.SYSTEM_USER_ID) is str
    assert constants.SCOPE_GLOBAL == "global"

"""The cyclic garbage collector's view of the package's collectable classes.

An instance of a Python subclass holds one reference on its class. The collector learns of the
references an object holds only from its traverse function, and a class that shows up twice there
has its count taken down twice: the collector may then judge it unreachable while it is in use.
"""
import gc

import pytest

import vorda.allocator_protocol.grantledger as grantledger
import vorda.ambit as ambit
import vorda.backports.loglantern as loglantern
import vorda.bytemap.slotwell as slotwell


@pytest.mark.parametrize("base, args", [
    (ambit.EnvConfigContext, ()),
    (grantledger.AllocatorConfigContext, ()),
    (slotwell.BoundByteMapEx, (8,)),
    (slotwell.BoundByteMapExDouble, ()),
    (slotwell.BoundByteMap, ()),
    (slotwell.BoundByteSet, ()),
    (slotwell.ByteMapPerformanceTestToolkit, (1, 4)),
    (loglantern.ColoredFormatter, ()),
    (loglantern.DuplicateWarningFilter, ()),
], ids=lambda v: v.__name__ if isinstance(v, type) else None)
def test_a_subclass_instance_shows_its_class_once(base, args):
    sub = type("Sub", (base,), {})
    obj = sub(*args)
    assert gc.get_referents(obj).count(sub) == 1
    del obj
    gc.collect()                     # the class survives the collection it took part in
    assert sub.__name__ == "Sub" and sub.__base__ is base

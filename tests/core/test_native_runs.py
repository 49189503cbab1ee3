"""Long native runs of the core solvers as Python sees them: Ctrl-C, interpreter
exit with a run still going in a daemon thread, cyclic garbage collection of
the solver objects, and the signatures their methods show."""

import gc
import inspect
import signal
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

from velanor import _linalg
from velanor.core import caloric, phase_equilibrium, planar, porous_media, spoilage, vialshelf
from velanor.core.caloric import BoundaryCondition, CaloricSolver, MaterialProperty
from velanor.core.geometry import Geometry
from velanor.core.planar import BC2D, CaloricSolver2D, RectangularDomain

# Scripts that set up a run lasting minutes (far longer than the timeouts
# below) and call RUN() to start it.
CALORIC = """
    import numpy as np
    from velanor.core.caloric import BoundaryCondition, CaloricSolver, MaterialProperty
    from velanor.core.geometry import Geometry
    solver = CaloricSolver(Geometry("slab", 0.01, {nodes}), MaterialProperty(0.6, 1000.0, 4180.0), method="{method}")
    def RUN(callback=None):
        solver.solve(np.full({nodes}, 20.0), BoundaryCondition("dirichlet", 80.0), (0.0, {tf}), {dt}, callback)
"""
PLANAR = """
    import numpy as np
    from velanor.core.planar import BC2D, CaloricSolver2D, RectangularDomain
    solver = CaloricSolver2D(RectangularDomain(0.05, 0.05, {nodes}, {nodes}))
    bc = BC2D("convection", "convection", 50.0, 50.0, 80.0, 80.0)
    def RUN(callback=None):
        solver.solve(np.full(({nodes}, {nodes}), 20.0), bc, (0.0, {tf}), {dt}, callback)
"""
# The explicit step of 20001 nodes (about 0.1 ms) 2,000,000 times, and
# 1,000,000 Crank-Nicolson steps of a 100 x 100 grid (about 0.5 ms each):
# no Python code runs inside these loops.
LONG_NATIVE = {
    "caloric": CALORIC.format(nodes=20001, method="explicit", tf=1.6, dt=8e-7),
    "planar": PLANAR.format(nodes=100, tf=1e6, dt=1.0),
}
# Runs whose Python callback sleeps a millisecond per step.
LONG_WITH_CALLBACK = {
    "caloric": CALORIC.format(nodes=11, method="crank_nicolson", tf=5e5, dt=1.0),
    "planar": PLANAR.format(nodes=10, tf=1e5, dt=1.0),
}


def script(setup, main):
    return textwrap.dedent(setup) + textwrap.dedent(main)


@pytest.mark.parametrize("module", ["caloric", "planar"])
def test_ctrl_c_stops_a_long_native_run(module):
    main = """
        try:
            print("ready", flush=True)
            RUN()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            raise
    """
    proc = subprocess.Popen(
        [sys.executable, "-c", script(LONG_NATIVE[module], main)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert proc.stdout.readline() == "ready\n"
        # The signal may land before the run begins or inside it: either way
        # the script ends with KeyboardInterrupt, and a run that ignored it
        # would outlast the timeout by minutes.
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    # Python reports an uncaught KeyboardInterrupt, then ends itself by SIGINT
    assert out == "interrupted\n"
    assert err.rstrip().endswith("KeyboardInterrupt")
    assert proc.returncode == -signal.SIGINT
    assert "Critical nanobind error" not in err


@pytest.mark.parametrize("module", ["caloric", "planar"])
def test_interpreter_exits_cleanly_with_a_run_in_a_daemon_thread(module):
    main = """
        import threading, time
        started = threading.Event()
        def callback(t, T):
            started.set()
            time.sleep(0.001)
        threading.Thread(target=RUN, args=(callback,), daemon=True).start()
        assert started.wait(60)
    """
    proc = subprocess.run(
        [sys.executable, "-c", script(LONG_WITH_CALLBACK[module], main)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert proc.returncode == 0, proc.stderr
    assert "Critical nanobind error" not in proc.stderr
    assert "leaked" not in proc.stderr


# ------------------------------------------------------------------ garbage collection


class Callable:
    """A material or ambient function that can hold a reference to its owner."""

    def __init__(self, value):
        self.value = value

    def __call__(self, x):
        return self.value


def cycle_caloric(through):
    geo = Geometry("slab", 0.01, 11)
    k = Callable(0.6)
    mat = MaterialProperty(k, 1000.0, 4180.0)
    s = CaloricSolver(geo, mat)
    s.solve(np.zeros(11), BoundaryCondition("dirichlet", 1.0), (0, 2), 1.0)  # fills the solver's state
    held = {"geometry": geo, "material": mat, "function": k, "attribute": k}[through]
    if through == "attribute":
        s.extra = k
    held.owner = s
    return s, held


def cycle_planar(through):
    d = RectangularDomain(1.0, 1.0, 3, 3)
    k = Callable(0.5)
    s = CaloricSolver2D(d, k=k)
    s.solve(np.zeros((3, 3)), BC2D("neumann", "neumann", 0.0, 0.0), (0, 2), 1.0)
    held = {"domain": d, "function": k}[through]
    held.owner = s
    return s, held


@pytest.mark.parametrize(
    "make, through",
    [
        (cycle_caloric, "geometry"),
        (cycle_caloric, "material"),
        (cycle_caloric, "function"),
        (cycle_caloric, "attribute"),
        (cycle_planar, "domain"),
        (cycle_planar, "function"),
    ],
)
def test_a_cycle_through_a_solver_is_collected(make, through):
    s, held = make(through)
    collected = []
    weakref.finalize(held, collected.append, True)
    del s, held
    gc.collect()
    assert collected == [True]


class WrongSizeGeometry(Geometry):
    def laplacian_matrix(self):
        return np.eye(3)


def failed_caloric():
    geo = WrongSizeGeometry("slab", 0.01, 11)
    with pytest.raises(ValueError, match="must be 11 x 11"):
        CaloricSolver(geo, MaterialProperty(0.6, 1000.0, 4180.0))
    return geo


def failed_planar():
    d = RectangularDomain(1.0, 1.0, 3, 3)
    d.ny = 2  # read after the domain and the material were taken
    with pytest.raises(ValueError, match="nx and ny must be >= 3"):
        CaloricSolver2D(d, k=Callable(0.5))
    return d


@pytest.mark.parametrize("fail", [failed_caloric, failed_planar])
def test_a_failed_construction_keeps_nothing(fail):
    held = fail()
    collected = []
    weakref.finalize(held, collected.append, True)
    del held
    gc.collect()
    assert collected == [True]


# ------------------------------------------------------------------ signatures


def public_callables():
    for mod in (caloric, planar, vialshelf, spoilage, phase_equilibrium, porous_media, _linalg):
        for name, obj in vars(mod).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != mod.__name__:
                continue
            if inspect.isclass(obj):
                for member, value in vars(obj).items():
                    if member.startswith("_") and member != "__init__":
                        continue
                    if isinstance(value, (staticmethod, property)):
                        value = value.__func__ if isinstance(value, staticmethod) else value.fget
                    if callable(value) and type(value).__name__ in ("nb_func", "nb_method"):
                        yield f"{mod.__name__}.{name}.{member}", value
            elif callable(obj) and type(obj).__name__ == "nb_func":
                yield f"{mod.__name__}.{name}", obj


CALLABLES = dict(public_callables())


@pytest.mark.parametrize("name", CALLABLES)
def test_public_callables_show_types_and_say_what_they_do(name):
    signature, _, doc = CALLABLES[name].__doc__.partition("\n")
    assert ": object" not in signature and "-> object" not in signature, signature
    assert doc.strip(), f"{name} has no description"

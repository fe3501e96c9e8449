# Lets `import quessel_background` find the module of that name, which lives in quessel's own
# shared library under its own init export and holds BackgroundTaskAborted, the class of an
# aborted query. This file is only the way in: run by the import of its name, it loads
# quessel's library (found through the import system, as `import quessel` would find it) under
# this name and puts the module so made in its own place in sys.modules, where the import
# statement takes it from. The user gets the library's module itself, with nothing of this
# file on it. The dynamic loader hands back the library already mapped, so quessel and this
# module share its one per-process class: the class that aborted queries raise.
#
# Not a copy or a link of the library under this name: a second library would make a second
# class (and wheels hold no links). Not a finder registered from a .pth file: that would run at
# every interpreter start.
#
# No docstring, and no name left behind: importlib.reload runs this code again in the namespace
# of the module it made. That module then gets its import attributes back and runs the
# library's exec step once more, as any extension module does when reloaded.


def _load(namespace):
    import importlib.machinery
    import importlib.util
    import sys

    name = namespace["__name__"]
    quessel = importlib.util.find_spec("quessel")
    if quessel is None or not isinstance(quessel.loader, importlib.machinery.ExtensionFileLoader):
        raise ImportError(f"{name} is a part of quessel's extension module, which was not found",
                          name=name)
    loader = importlib.machinery.ExtensionFileLoader(name, quessel.origin)
    spec = importlib.util.spec_from_file_location(name, quessel.origin, loader=loader)
    # The library's exec step makes __all__; a first import runs this code in a namespace that
    # has none.
    if "__all__" in namespace:
        module = sys.modules[name]
        module.__spec__, module.__loader__ = spec, loader
        module.__file__, module.__package__ = spec.origin, spec.parent
        namespace.pop("__cached__", None)
    else:
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
    # On failure the import machinery takes the module out of sys.modules.
    loader.exec_module(module)


try:
    _load(globals())
finally:
    del _load, __builtins__

"""What zolk offers: its classes and submodules, as the extension registers them."""
import zolk


def main() -> None:
    submodules = [name for name in zolk.__all__ if not name.startswith(("ZOLK",)) and name.islower()]
    classes = [name for name in zolk.__all__ if name not in submodules]
    print(f"zolk offers {len(set(classes))} top-level classes and {len(submodules)} submodules:")
    for name in submodules:
        module = getattr(zolk, name)
        print(f"  zolk.{name}: {', '.join(module.__all__)}")
    error = zolk.ZOLKError.CircularDependency(["api", "db", "api"])
    print(f"An error value: {error!r} -> {error}")


if __name__ == "__main__":
    main()

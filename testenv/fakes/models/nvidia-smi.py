"""nvidia-smi: answers --query-gpu with the scenario's GPUs, as CSV without header or units.

Scenario: {"gpus": [{"name", "utilization", "memoryUsed", "memoryTotal", "temperature"}]} (memory in
MiB; a missing value prints "[N/A]", as the tool does for a field a GPU cannot report), or
{"fail": text} for a host whose driver is not loaded (the text on stdout, exit 9, like the tool)."""

FIELDS = {"name": "name", "utilization.gpu": "utilization", "memory.used": "memoryUsed",
          "memory.total": "memoryTotal", "temperature.gpu": "temperature"}


def model(state, args, kit):
    d = state.data
    getattr(kit, "pure", lambda: None)()  # a fake_tool.py of an older checkout has none
    if "fail" in d:
        kit.answer(d["fail"] + "\n", "", 9)
    query = next((a.split("=", 1)[1] for a in args if a.startswith("--query-gpu=")), None)
    if query is None:
        kit.answer(err="nvidia-smi (fake): only --query-gpu is modelled\n", code=2)
    keys = query.split(",")
    rows = []
    for gpu in d.get("gpus", []):
        values = []
        for k in keys:
            v = gpu.get(FIELDS.get(k, k))
            values.append("[N/A]" if v is None else str(v))
        rows.append(", ".join(values) + "\n")
    kit.answer("".join(rows))

#!/usr/bin/env bash
echo "smoke test not built yet"; exit 1

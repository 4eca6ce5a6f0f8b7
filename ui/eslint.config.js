// Lint for the interface: typescript-eslint's recommended rules and the rules of hooks. The
// compiler already reports unused names (tsconfig), so lint does not repeat them.
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}", "vite.config.ts"],
    plugins: { "react-hooks": reactHooks },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // A closure made before the variable's one assignment reads it later; const cannot say that.
      "prefer-const": ["error", { ignoreReadBeforeAssign: true }],
      "no-undef": "off",
      "@typescript-eslint/no-unused-vars": "off",
    },
  },
);

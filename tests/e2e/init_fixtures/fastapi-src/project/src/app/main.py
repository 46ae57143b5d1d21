from fastapi import FastAPI

app = FastAPI(title="Notes")


@app.get("/ping")
def ping():
    return {"ping": "pong"}
